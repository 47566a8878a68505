// A page's command call as it crosses the wire: window, command key, headers and body are all outside
// input. The call goes through the real access check of the window grants into the offline plug-in
// (whose argument decoding is the deepest reader of page input), on the headless backend. Every call
// must be answered, with a value or an error, and never hang.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quarn/base/json.h"
#include "quarn/frontend/table.h"
#include "quarn/fw/headless/headless.h"
#include "quarn/manifest/access_check.h"
#include "quarn/manifest/app_context.h"
#include "quarn/offline/plugin.h"

namespace {

struct World {
  std::optional<quarn::fw::headless::Headless> headless;
};

World& world() {
  static World* w = [] {
    auto* made = new World();
    // The offline store writes under the home it is given: a private folder of this process.
    std::string home = (std::filesystem::temp_directory_path() / "quarn-fuzz-ipc-XXXXXX").string();
    if (::mkdtemp(home.data()) == nullptr) std::abort();
    auto context = quarn::manifest::build_app_context(quarn::frontend::embedded_front_end());
    if (!context.ok()) std::abort();
    quarn::fw::Builder builder;
    builder.access_check(quarn::manifest::make_access_check(*context));
    builder.plugin(quarn::offline::offline_plugin(quarn::Paths::under_home(home)));
    auto headless = quarn::fw::headless::Headless::create(builder);
    if (!headless.ok()) std::abort();
    made->headless.emplace(std::move(*headless));
    return made;
  }();
  return *w;
}

constexpr const char* kLabels[] = {"main", "vault", "present", "other"};

}  // namespace

// Input: one byte of flags (window, local, raw body), then the command key up to a line feed, then the
// body (JSON text, or raw bytes when the flag says so).
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  auto& headless = *world().headless;
  const std::uint8_t flags = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const auto newline = rest.find('\n');
  quarn::fw::IpcRequest request;
  request.command = std::string(rest.substr(0, newline));
  const std::string_view body = newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);
  request.window_label = kLabels[flags & 3];
  request.local = (flags & 4) == 0;
  request.invoke_key = headless.app().invoke_key();
  if (flags & 8) {
    request.body = quarn::Bytes(body.begin(), body.end());
  } else {
    auto json = quarn::parse_json(body);
    if (!json.ok()) return 0;
    request.body = std::move(*json);
  }
  auto response = headless.call_raw(std::move(request));
  if (response.kind == quarn::fw::InvokeResponse::Kind::kError && response.text.empty()) std::abort();
  return 0;
}
