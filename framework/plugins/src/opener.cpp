#include "quarn/fw/plugins/opener.h"

#include <string>

#include "quarn/fw/js/plugin_scripts.h"

namespace quarn::fw::plugins {
namespace {

constexpr std::string_view kPageScript = js::kOpenerScript;

// C0 controls, DEL, and the C1 controls as UTF-8 (U+0080 to U+009F: 0xC2 then 0x80 to 0x9F).
bool has_control_character(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7f) return true;
    if (byte == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9f &&
        static_cast<unsigned char>(text[i + 1]) >= 0x80) {
      return true;
    }
  }
  return false;
}

bool opener_invoke(const std::shared_ptr<launch_services::LaunchServices>& launcher, const SharedSettings& settings,
                   const Invoke& call, std::string_view command) {
  if (command != "open_url") return false;
  const Responder& responder = call.responder();
  auto url = string_arg(call, "url");
  if (!url) return responder.reject(url.error());
  auto with = optional_string_arg(call, "with");
  if (!with) return responder.reject(with.error());

  // A line break or another control character would let one URL smuggle a second one past the scope's
  // pattern ("https://x\nfile:///etc/passwd" matches "https://*"); no valid URL holds one unencoded.
  if (has_control_character(*url)) return responder.reject("not allowed to open url: it holds a control character");

  // The scope of the grant that admitted the call decides, never the page.
  Status admitted = settings && settings->open_url_scope
                        ? settings->open_url_scope(call.window_label(), call.local(), *url,
                                                   with.value() ? std::optional<std::string_view>(**with) : std::nullopt)
                        : fail("not allowed to open url " + *url);
  if (!admitted) return responder.reject(admitted.error());
  if (!launcher) return responder.reject("failed to open url " + *url + ": no launcher");

  // Handing over may wait for the desktop; keep it off the main thread.
  bool spawned = call.app().spawn_blocking([launcher, responder, target = *url] {
    auto opened = launcher->open_url(target);
    if (opened) {
      responder.resolve_json("null");
      return;
    }
    const auto& refusal = opened.error();
    responder.reject("failed to open url " + target + ": status " + std::to_string(refusal.status) +
                     (refusal.detail.empty() ? "" : " (" + refusal.detail + ")"));
  });
  if (!spawned) responder.reject("failed to open url " + *url + ": the application is stopping");
  return true;
}

}  // namespace

std::string_view opener_page_script() { return kPageScript; }

Plugin opener_plugin(std::shared_ptr<launch_services::LaunchServices> launcher, SharedSettings settings) {
  Plugin plugin;
  plugin.name = std::string(kOpenerPluginName);
  plugin.invoke = [launcher = std::move(launcher), settings = std::move(settings)](const Invoke& call,
                                                                                  std::string_view command) {
    return opener_invoke(launcher, settings, call, command);
  };
  plugin.page_script = std::string(kPageScript);
  return plugin;
}

}  // namespace quarn::fw::plugins
