// "plugin:app|...": the application's identity, and listeners of application events.
#include "app_core.h"
#include "commands.h"
#include "quarn/fw/events.h"

namespace quarn::fw::detail {

namespace {

// Both arguments are parsed before the lock is taken. The listener map allows duplicates, so
// registering the same event and channel twice stores two entries and uses two of the window's
// slots.
Result<Json> register_listener(const FamilyCall& t) {
  QUARN_TRY(auto event, string_arg(t.call, "event"));
  QUARN_TRY(auto handler, channel_arg(t.call, "handler"));
  auto& resources = t.core.resources;
  std::lock_guard lock(resources.mu);
  // A window's first registration creates its count at zero. The count and the entries in
  // app_listeners must change together under this lock, or the limit drifts from what is really
  // held.
  auto& count = resources.app_listener_counts[t.call.window_label()];
  if (count >= kMaxPageListenersPerWindow) return fail(too_many_page_listeners_text());
  resources.app_listeners.emplace(event, handler);
  ++count;
  return Json(nullptr);
}

// Removes one matching entry per call, so a pair registered twice needs two removals. The label is
// compared along with the channel id because ids are only meaningful within one window's page.
Result<Json> remove_listener(const FamilyCall& t) {
  QUARN_TRY(auto event, string_arg(t.call, "event"));
  QUARN_TRY(auto id, u32_arg(t.call, "channelId"));
  std::lock_guard lock(t.core.resources.mu);
  auto [first, last] = t.core.resources.app_listeners.equal_range(event);
  for (auto it = first; it != last; ++it) {
    // A page removes only its own listeners.
    if (it->second.id() == id && it->second.window_label() == t.call.window_label()) {
      t.core.resources.app_listeners.erase(it);
      // The check for a positive count keeps the unsigned value from wrapping round to a huge
      // number, which would block further registrations.
      if (auto count = t.core.resources.app_listener_counts.find(t.call.window_label());
          count != t.core.resources.app_listener_counts.end() && count->second > 0) {
        --count->second;
      }
      return Json(nullptr);
    }
  }
  return fail("no listener " + std::to_string(id) + " for event " + event);
}

// No row names a reach, so each takes the default kApp and runs without a target window. The
// lambdas capture nothing, which lets them convert to the plain function pointer that FamilyRow
// holds.
constexpr FamilyRow kAppRows[] = {
    {"version", [](const FamilyCall& t) -> Result<Json> { return Json(t.core.info.version); }},
    {"name", [](const FamilyCall& t) -> Result<Json> { return Json(t.core.info.product_name); }},
    {"identifier", [](const FamilyCall& t) -> Result<Json> { return Json(t.core.info.identifier); }},
    // The framework is built with the program and versioned with it.
    {"framework_version", [](const FamilyCall&) -> Result<Json> { return Json(std::string(quarn::build::kVersion)); }},
    // Not installed from a package format that the framework knows of.
    {"bundle_type", [](const FamilyCall&) -> Result<Json> { return Json(nullptr); }},
    {"supports_multiple_windows", [](const FamilyCall&) -> Result<Json> { return Json(true); }},
    {"register_listener", register_listener},
    {"remove_listener", remove_listener},
};

}  // namespace

// The extern declaration in commands.h gives this constant external linkage, which the routing
// table needs to take its address.
const FamilyTable kAppFamily{kAppRows};

}  // namespace quarn::fw::detail
