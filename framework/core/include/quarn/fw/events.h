#pragma once
// Events from the core to the pages and to native listeners.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "quarn/base/json.h"
#include "quarn/base/result.h"

namespace quarn::fw {

class App;

struct Event {
  std::string name;
  std::string payload;                  // JSON text
  std::optional<std::string> target;    // window label it is addressed to; none: every window
  std::optional<std::string> source;    // label of the window that sent it, if any
};

using EventId = std::uint64_t;
// Native listeners run on the emitting thread, with no framework lock held; they must not throw.
using EventListener = std::function<void(const Event&)>;

// Event names consist of ASCII letters, digits, '-', '/', ':' and '_'.
bool is_valid_event_name(std::string_view name);
// "invalid event name `{name}`: only alphanumeric, '-', '/', ':' and '_' are allowed"
std::string invalid_event_name_text(std::string_view name);

// A window's page holds at most this many event listeners at once; unlisten, a reload or closing the
// window frees them.
inline constexpr std::size_t kMaxPageListenersPerWindow = 10000;
// "too many event listeners in this window (10000)": a page's listen beyond the bound.
std::string too_many_page_listeners_text();

// How many listeners (native and page ones) the emits of `app` have looked at so far. An emit looks
// only at the listeners of its name (and, for a page, of no target or its target), so this grows with
// what the emits reach and never with listeners of other events: tests read it to see that.
std::uint64_t event_listeners_examined(const App& app);

// Sends `payload` as event `name` to every window's page and every native listener; checks the name
// first (nothing is sent for a bad name).
Status emit_json_event(const App& app, std::string_view name, const Json& payload);

}  // namespace quarn::fw
