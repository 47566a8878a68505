#include "quarn/launch_services/gio_launch_services.h"

#include <fcntl.h>
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <unistd.h>

#include <string>

#include "quarn/base/unique_fd.h"
#include "quarn/glib/holders.h"

namespace quarn::launch_services {
namespace {

constexpr std::string_view kDesktopSuffix = ".desktop";

using AppInfoPtr = glib::GObjectPtr<GAppInfo>;

std::string scheme_type(std::string_view scheme) { return "x-scheme-handler/" + std::string(scheme); }

// The scheme of a URL as GIO takes it: the text before the first ":" (GIO lower-cases it itself).
std::string scheme_of(std::string_view url) {
  auto colon = url.find(':');
  return std::string(url.substr(0, colon == std::string_view::npos ? 0 : colon));
}

}  // namespace

std::optional<std::string> GioLaunchServices::default_handler_for_url_scheme(std::string_view scheme) {
  AppInfoPtr info(g_app_info_get_default_for_uri_scheme(std::string(scheme).c_str()));
  if (!info) return std::nullopt;
  const char* id = g_app_info_get_id(info.get());
  if (id == nullptr) return std::string();
  std::string text(id);
  if (text.size() > kDesktopSuffix.size() && text.ends_with(kDesktopSuffix)) {
    text.resize(text.size() - kDesktopSuffix.size());
  }
  return text;
}

int GioLaunchServices::set_default_handler_for_url_scheme(std::string_view scheme, std::string_view bundle_id) {
  if (bundle_id.empty()) return kApplicationNotFound;
  std::string desktop_id = std::string(bundle_id) + std::string(kDesktopSuffix);
  AppInfoPtr info(G_APP_INFO(g_desktop_app_info_new(desktop_id.c_str())));
  if (!info) return kApplicationNotFound;
  glib::GErrorSlot error;
  if (!g_app_info_set_as_default_for_type(info.get(), scheme_type(scheme).c_str(), error.out())) return kUnknownError;
  return kNoErr;
}

int GioLaunchServices::open_url(std::string_view url) {
  std::string text(url);
  AppInfoPtr info(g_app_info_get_default_for_uri_scheme(scheme_of(url).c_str()));
  if (!info) return kApplicationNotFound;
  GList uris{};
  uris.data = text.data();
  glib::GErrorSlot error;
  gboolean launched = FALSE;
  if (G_IS_DESKTOP_APP_INFO(info.get())) {
    UniqueFd null_in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    UniqueFd null_out(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    if (!null_in || !null_out) return kUnknownError;
    // Without G_SPAWN_DO_NOT_REAP_CHILD GLib reaps the started program itself.
    launched = g_desktop_app_info_launch_uris_as_manager_with_fds(
        G_DESKTOP_APP_INFO(info.get()), &uris, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, nullptr,
        null_in.get(), null_out.get(), null_out.get(), error.out());
  } else {
    launched = g_app_info_launch_uris(info.get(), &uris, nullptr, error.out());
  }
  return launched ? kNoErr : kUnknownError;
}

std::shared_ptr<LaunchServices> gio_launch_services() { return std::make_shared<GioLaunchServices>(); }

}  // namespace quarn::launch_services
