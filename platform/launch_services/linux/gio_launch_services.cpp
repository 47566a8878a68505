#include "quarn/launch_services/gio_launch_services.h"

#include <fcntl.h>
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "quarn/base/files.h"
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

// Files that may hold the desktop id `name` below the applications folder `dir`: the name itself,
// then, for each '-' that follows an existing sub-folder's name, the rest of the id inside that folder.
void entry_candidates(const std::filesystem::path& dir, const std::string& name,
                      std::vector<std::filesystem::path>& out) {
  out.push_back(dir / name);
  for (auto dash = name.find('-'); dash != std::string::npos; dash = name.find('-', dash + 1)) {
    const std::string folder = name.substr(0, dash);
    // Never climb out of the applications folder ("..-x"); no listing yields these names anyway.
    if (folder.empty() || folder == "." || folder == "..") continue;
    std::error_code error;
    if (std::filesystem::is_directory(dir / folder, error)) entry_candidates(dir / folder, name.substr(dash + 1), out);
  }
}

struct Application {
  AppInfoPtr info;
  // GIO names a file it loads after its cache of the folders; for an entry that cache has not seen
  // it gives the bare file name, which is the desktop id only when the entry is not in a sub-folder.
  bool gio_knows_id = false;
};

// The application whose desktop id is `desktop_id`, read from its file in the XDG data folders (the
// user's first), as GIO would resolve it. Found by file name rather than through GIO's cache of the
// folders: that cache learns of entries only by watching the folders, so with no inotify instance
// left it never sees an entry installed after its first look. An entry marked Hidden hides the same id
// in later folders; what is not a regular file, or not a valid application, is passed over.
std::optional<Application> find_application(const std::string& desktop_id) {
  std::vector<std::filesystem::path> data_dirs{g_get_user_data_dir()};
  for (const char* const* dir = g_get_system_data_dirs(); *dir != nullptr; ++dir) data_dirs.emplace_back(*dir);
  for (const auto& data_dir : data_dirs) {
    if (!data_dir.is_absolute()) continue;
    std::vector<std::filesystem::path> candidates;
    entry_candidates(data_dir / "applications", desktop_id, candidates);
    for (const auto& path : candidates) {
      // GIO opens the path with a blocking read: a FIFO there would hang us, so only a regular file
      // (links followed, as packaged entries often are links) goes on to it.
      if (!open_regular_file(path, FollowLinks::kYes)) continue;
      glib::GObjectPtr<GDesktopAppInfo> info(g_desktop_app_info_new_from_filename(path.c_str()));
      if (!info) continue;
      if (g_desktop_app_info_get_is_hidden(info.get())) return std::nullopt;
      const char* id = g_app_info_get_id(G_APP_INFO(info.get()));
      const bool known = id != nullptr && desktop_id == id;
      return Application{AppInfoPtr(G_APP_INFO(info.release())), known};
    }
  }
  return std::nullopt;
}

// A URL scheme as RFC 3986 spells it; anything else would not make a key of mimeapps.list.
bool valid_scheme(std::string_view scheme) {
  if (scheme.empty() || !g_ascii_isalpha(scheme.front())) return false;
  for (char c : scheme) {
    if (!g_ascii_isalnum(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

constexpr const char* kDefaultGroup = "Default Applications";
constexpr const char* kAddedGroup = "Added Associations";
constexpr const char* kRemovedGroup = "Removed Associations";

std::vector<std::string> string_list(GKeyFile* file, const char* group, const char* key) {
  std::vector<std::string> out;
  gsize length = 0;
  glib::GStrvPtr list(g_key_file_get_string_list(file, group, key, &length, nullptr));
  for (gsize i = 0; i < length; ++i) out.emplace_back(list.get()[i]);
  return out;
}

void set_string_list(GKeyFile* file, const char* group, const char* key, const std::vector<std::string>& items) {
  if (items.empty()) {
    g_key_file_remove_key(file, group, key, nullptr);
    return;
  }
  std::vector<const char*> pointers;
  for (const auto& item : items) pointers.push_back(item.c_str());
  g_key_file_set_string_list(file, group, key, pointers.data(), pointers.size());
}

// Makes `desktop_id` the default of `type` in the user's mimeapps.list the way GIO does (the default,
// among the added associations, no longer among the removed ones), for ids GIO cannot name itself.
// Unlike GIO, a file that does not parse is left as it is and refused rather than started afresh.
Status record_default(const std::filesystem::path& list_path, const std::string& type, const std::string& desktop_id) {
  QUARN_TRY_STATUS(create_dirs(list_path.parent_path(), 0700));
  QUARN_TRY(auto old_text, read_whole_file(list_path, FollowLinks::kYes));
  glib::GKeyFilePtr file(g_key_file_new());
  if (old_text) {
    glib::GErrorSlot error;
    if (!g_key_file_load_from_data(file.get(), old_text->data(), old_text->size(),
                                   static_cast<GKeyFileFlags>(G_KEY_FILE_KEEP_COMMENTS | G_KEY_FILE_KEEP_TRANSLATIONS),
                                   error.out())) {
      return fail(error.text("mimeapps.list does not parse"));
    }
  }
  g_key_file_set_string(file.get(), kDefaultGroup, type.c_str(), desktop_id.c_str());
  auto added = string_list(file.get(), kAddedGroup, type.c_str());
  if (std::find(added.begin(), added.end(), desktop_id) == added.end()) added.push_back(desktop_id);
  set_string_list(file.get(), kAddedGroup, type.c_str(), added);
  auto removed = string_list(file.get(), kRemovedGroup, type.c_str());
  std::erase(removed, desktop_id);
  if (g_key_file_has_key(file.get(), kRemovedGroup, type.c_str(), nullptr)) {
    set_string_list(file.get(), kRemovedGroup, type.c_str(), removed);
  }
  gsize size = 0;
  glib::GCharPtr data(g_key_file_to_data(file.get(), &size, nullptr));
  return write_file_atomic(list_path, std::string_view(data.get(), size),
                           AtomicWriteOptions{.temp_name = "mimeapps.list.quarnhaven-tmp", .mode = 0600});
}

// The desktop names of XDG_CURRENT_DESKTOP as GIO names "<desktop>-mimeapps.list" after them: lower-cased,
// and only names made of letters, digits, '-' and '_' (GIO passes over the others).
std::vector<std::string> current_desktops() {
  std::vector<std::string> out;
  const char* value = g_getenv("XDG_CURRENT_DESKTOP");
  if (value == nullptr) return out;
  std::string_view rest(value);
  for (;;) {
    const auto colon = rest.find(':');
    const std::string_view name = rest.substr(0, colon);
    const bool valid = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
      return g_ascii_isalnum(c) || c == '-' || c == '_';
    });
    if (valid) {
      std::string lower(name);
      for (char& c : lower) c = g_ascii_tolower(c);
      out.push_back(std::move(lower));
    }
    if (colon == std::string_view::npos) return out;
    rest.remove_prefix(colon + 1);
  }
}

}  // namespace

std::vector<std::filesystem::path> association_files() {
  const auto desktops = current_desktops();
  std::vector<std::filesystem::path> out;
  auto add_lists = [&](const std::filesystem::path& dir) {
    for (const auto& desktop : desktops) out.push_back(dir / (desktop + "-mimeapps.list"));
    out.push_back(dir / "mimeapps.list");
  };
  add_lists(g_get_user_config_dir());
  for (const char* const* dir = g_get_system_config_dirs(); *dir != nullptr; ++dir) add_lists(*dir);
  std::vector<std::filesystem::path> application_dirs{std::filesystem::path(g_get_user_data_dir()) / "applications"};
  for (const char* const* dir = g_get_system_data_dirs(); *dir != nullptr; ++dir) {
    application_dirs.push_back(std::filesystem::path(*dir) / "applications");
  }
  for (const auto& dir : application_dirs) {
    add_lists(dir);
    out.push_back(dir / "defaults.list");
    out.push_back(dir / "mimeinfo.cache");
  }
  return out;
}

LaunchResult<void> check_association_files() {
  for (const auto& path : association_files()) {
    struct stat info {};
    // Missing or out of reach: GIO passes over it without waiting.
    if (::stat(path.c_str(), &info) != 0) continue;
    if (!S_ISREG(info.st_mode)) return LaunchError{kUnknownError, path.native() + ": not a regular file"};
  }
  return {};
}

LaunchResult<std::optional<std::string>> GioLaunchServices::default_handler_for_url_scheme(std::string_view scheme) {
  QUARN_TRY_STATUS(check_association_files());
  AppInfoPtr info(g_app_info_get_default_for_uri_scheme(std::string(scheme).c_str()));
  if (!info) return std::optional<std::string>();
  const char* id = g_app_info_get_id(info.get());
  if (id == nullptr) return std::optional<std::string>(std::string());
  std::string text(id);
  if (text.size() > kDesktopSuffix.size() && text.ends_with(kDesktopSuffix)) {
    text.resize(text.size() - kDesktopSuffix.size());
  }
  return std::optional<std::string>(std::move(text));
}

LaunchResult<void> GioLaunchServices::set_default_handler_for_url_scheme(std::string_view scheme,
                                                                         std::string_view bundle_id) {
  const LaunchError not_found{kApplicationNotFound, {}};
  const LaunchError refused{kUnknownError, {}};
  // A desktop id is a file name below the applications folders, never a path.
  if (bundle_id.empty() || bundle_id.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos) {
    return not_found;
  }
  // Making an application from its file has GIO read every list of choices, the user's among them
  // (read again before it is replaced).
  QUARN_TRY_STATUS(check_association_files());
  const std::string desktop_id = std::string(bundle_id) + std::string(kDesktopSuffix);
  auto application = find_application(desktop_id);
  if (!application) return not_found;
  if (!valid_scheme(scheme)) return refused;
  const auto list_path = std::filesystem::path(g_get_user_config_dir()) / "mimeapps.list";
  std::lock_guard lock(write_mu_);
  if (!application->gio_knows_id) {
    if (!record_default(list_path, scheme_type(scheme), desktop_id)) return refused;
    return {};
  }
  // GIO's own writer also brings its cache of the choices up to date, so the handler reads back at once.
  glib::GErrorSlot error;
  if (!g_app_info_set_as_default_for_type(application->info.get(), scheme_type(scheme).c_str(), error.out())) {
    return refused;
  }
  return {};
}

LaunchResult<void> GioLaunchServices::open_url(std::string_view url) {
  QUARN_TRY_STATUS(check_association_files());
  std::string text(url);
  AppInfoPtr info(g_app_info_get_default_for_uri_scheme(scheme_of(url).c_str()));
  if (!info) return LaunchError{kApplicationNotFound, {}};
  GList uris{};
  uris.data = text.data();
  glib::GErrorSlot error;
  gboolean launched = FALSE;
  if (G_IS_DESKTOP_APP_INFO(info.get())) {
    UniqueFd null_in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    UniqueFd null_out(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    if (!null_in || !null_out) return LaunchError{kUnknownError, {}};
    // Without G_SPAWN_DO_NOT_REAP_CHILD GLib reaps the started program itself.
    launched = g_desktop_app_info_launch_uris_as_manager_with_fds(
        G_DESKTOP_APP_INFO(info.get()), &uris, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, nullptr,
        null_in.get(), null_out.get(), null_out.get(), error.out());
  } else {
    launched = g_app_info_launch_uris(info.get(), &uris, nullptr, error.out());
  }
  if (!launched) return LaunchError{kUnknownError, {}};
  return {};
}

std::shared_ptr<LaunchServices> gio_launch_services() { return std::make_shared<GioLaunchServices>(); }

}  // namespace quarn::launch_services
