/*
 * Sends named events to native listeners and to listeners that pages have registered, and answers
 * the page commands that add, remove and emit them. An emit checks the name, calls the native
 * listeners on the emitting thread, then posts a task to the event loop that picks the matching
 * handlers window by window and hands them to the backend. The listener tables and the id counter
 * are guarded by events_mu, which is let go before a listener runs or an event is delivered. Ids
 * grow as listeners are added, and both the ordered merge and the search on removal rest on that.
 */
#include "quarn/fw/events.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "app_core.h"
#include "quarn/fw/app.h"

namespace quarn::fw {

// An empty name passes, since the loop finds no character to refuse. The ranges are written out,
// so the result does not depend on the locale.
bool is_valid_event_name(std::string_view name) {
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string invalid_event_name_text(std::string_view name) {
  return "invalid event name `" + std::string(name) +
         "`: only alphanumeric, '-', '/', ':' and '_' are allowed";
}

Status emit_json_event(const App& app, std::string_view name, const Json& payload) {
  return app.emit(name, payload);
}

std::string too_many_page_listeners_text() {
  return "too many event listeners in this window (" + std::to_string(kMaxPageListenersPerWindow) + ")";
}

// A running total over native and page listeners. Relaxed order is enough because no other data is
// published through the counter.
std::uint64_t event_listeners_examined(const App& app) {
  return app.core()->listeners_examined.load(std::memory_order_relaxed);
}

namespace detail {

namespace {

// The handlers of `groups`, each group in id order, merged into id order: the order the page added
// them, whatever their targets.
std::vector<std::uint64_t> merged_handlers(const std::vector<const ListenerGroup*>& groups) {
  // With two or more groups, each must be non-empty, because the heap comparison reads the first
  // entry of a cursor at once. Groups with ids {1, 4} and {2, 3} come out as the handlers of 1, 2,
  // 3, 4.
  std::vector<std::uint64_t> handlers;
  size_t total = 0;
  for (const ListenerGroup* group : groups) total += group->size();
  handlers.reserve(total);
  if (groups.size() == 1) {
    for (const auto& entry : *groups.front()) handlers.push_back(entry.second);
    return handlers;
  }
  // Each group's next listener, on a heap of the smallest id first.
  using Cursor = std::pair<ListenerGroup::const_iterator, ListenerGroup::const_iterator>;
  std::vector<Cursor> heap;
  heap.reserve(groups.size());
  for (const ListenerGroup* group : groups) heap.emplace_back(group->begin(), group->end());
  // The standard heap keeps its greatest element in front, so the comparison is reversed to bring
  // up the smallest id.
  auto later = [](const Cursor& a, const Cursor& b) { return a.first->first > b.first->first; };
  std::make_heap(heap.begin(), heap.end(), later);
  while (!heap.empty()) {
    // pop_heap moves the cursor with the smallest id to the back, where it is advanced in place.
    // It returns to the heap only if its group has more entries.
    std::pop_heap(heap.begin(), heap.end(), later);
    Cursor& next = heap.back();
    handlers.push_back(next.first->second);
    if (++next.first == next.second) {
      heap.pop_back();
    } else {
      std::push_heap(heap.begin(), heap.end(), later);
    }
  }
  return handlers;
}

// The page's handlers of one window that hear `event`, in the order they were added. Only the
// listeners of the event's name, and with a target, of no target or that target, are looked at.
std::vector<std::uint64_t> matching_handlers(const PageListeners& window, const Event& event,
                                             std::uint64_t& examined) {
  auto of_name = window.by_event.find(event.name);
  if (of_name == window.by_event.end()) return {};
  const auto& by_target = of_name->second;
  std::vector<const ListenerGroup*> groups;
  if (event.target) {
    // A listener bound to one target hears events addressed to everyone or to that target.
    if (auto any = by_target.find(std::nullopt); any != by_target.end()) groups.push_back(&any->second);
    if (auto own = by_target.find(event.target); own != by_target.end()) groups.push_back(&own->second);
  } else {
    // An event without a target also reaches listeners bound to one, so every group of the name is
    // taken.
    groups.reserve(by_target.size());
    for (const auto& entry : by_target) groups.push_back(&entry.second);
  }
  if (groups.empty()) return {};
  std::vector<std::uint64_t> handlers = merged_handlers(groups);
  examined += handlers.size();
  return handlers;
}

}  // namespace

Status AppCore::emit_event(Event event) {
  if (!is_valid_event_name(event.name)) return fail(invalid_event_name_text(event.name));

  // Native listeners run here, on the emitting thread, outside the lock so that they may listen,
  // unlisten or emit themselves.
  std::vector<std::shared_ptr<EventListener>> listeners;
  {
    // Copying the shared pointers keeps each listener alive through its call. One that is removed
    // after the lock is released can therefore still hear this event.
    std::lock_guard lock(events_mu);
    auto of_name = native_listeners.find(event.name);
    if (of_name != native_listeners.end()) {
      listeners.reserve(of_name->second.size());
      for (const auto& [id, listener] : of_name->second) listeners.push_back(listener);
    }
  }
  listeners_examined.fetch_add(listeners.size(), std::memory_order_relaxed);
  for (auto& listener : listeners) {
    try {
      (*listener)(event);
    } catch (...) {
      // A listener's failure must not stop the others or reach the emitter.
    }
  }

  // The task holds a shared pointer so that the core outlives the wait in the loop. The event is
  // moved only now, after the native listeners have read it.
  auto self = shared_from_this();
  bool posted = backend->post_impl([self, event = std::move(event)] {
    std::vector<std::pair<std::string, std::uint64_t>> pages;  // label, current page load
    {
      // Labels and load numbers are copied first, so that windows_mu and events_mu are not held
      // together and neither is held during delivery.
      std::lock_guard lock(self->windows_mu);
      pages.reserve(self->windows.size());
      for (auto& [label, record] : self->windows) pages.emplace_back(label, record->page_load.load());
    }
    for (const auto& [label, page_load] : pages) {
      std::vector<std::uint64_t> handlers;
      {
        std::lock_guard lock(self->events_mu);
        auto it = self->page_listeners.find(label);
        // The table may still hold listeners of an earlier load of this window. A differing
        // page_load leaves the handler list empty, so they are not called in the new page.
        if (it != self->page_listeners.end() && it->second.page_load == page_load) {
          std::uint64_t examined = 0;
          handlers = matching_handlers(it->second, event, examined);
          self->listeners_examined.fetch_add(examined, std::memory_order_relaxed);
        }
      }
      // A window the event is not addressed to still gets it if a handler matched. With target
      // "a", window "b" is served when one of its listeners has no target or the target "a", and
      // is skipped otherwise.
      bool addressed = !event.target || *event.target == label;
      if (addressed || !handlers.empty()) {
        self->backend->deliver_event_impl(label, event.name, event.payload, handlers);
      }
    }
  });
  // The native listeners have already run at this point, so this failure means that the pages will
  // not get the event.
  if (!posted) return fail("the event loop has ended");
  return {};
}

void AppCore::drop_page_listeners(const std::string& label) {
  PageListeners dropped;  // freed after the lock is let go
  std::lock_guard lock(events_mu);
  auto it = page_listeners.find(label);
  if (it == page_listeners.end()) return;
  dropped = std::move(it->second);
  page_listeners.erase(it);
}

// Arguments are read and checked before events_mu is taken, so a bad one is rejected without
// touching the tables.
void AppCore::dispatch_event_command(const Invoke& call, std::string_view command) {
  const Responder& r = call.responder();
  auto event_name = [&]() -> Result<std::string> {
    auto name = string_arg(call, "event");
    if (!name) return name;
    if (!is_valid_event_name(*name)) return fail(invalid_event_name_text(*name));
    return name;
  };

  if (command == "listen") {
    auto name = event_name();
    if (!name) return (void)r.reject(name.error());
    auto target = optional_string_arg(call, "target");
    if (!target) return (void)r.reject(target.error());
    auto handler = u64_arg(call, "handler");
    if (!handler) return (void)r.reject(handler.error());
    auto record = window_record(call.window_label());
    EventId id;
    {
      std::lock_guard lock(events_mu);
      // Ids are handed out under events_mu, so the order of appending to a group is also id order.
      // A page that is no longer live still gets an id, though nothing is stored for it.
      id = next_event_id++;
      // Only a live page listens: one that is gone (reloaded, closed) would never hear anything.
      std::uint64_t page_load = record ? record->page_load.load() : 0;
      if (record && record->alive.load() && call.page_load() == page_load) {
        PageListeners& window = page_listeners[call.window_label()];
        // The first listen after a reload starts from an empty table, which also brings the count
        // for the limit back to zero.
        if (window.page_load != page_load) window = PageListeners{page_load, {}, {}};
        if (window.by_id.size() >= kMaxPageListenersPerWindow) {
          return (void)r.reject(too_many_page_listeners_text());
        }
        // Both indexes change together: by_event serves delivery, and by_id lets unlisten find the
        // event and target from the id alone.
        window.by_event[*name][*target].emplace_back(id, *handler);
        window.by_id.emplace(id, std::make_pair(*name, *target));
      }
    }
    r.resolve(Json(id));
    return;
  }
  if (command == "unlisten") {
    auto name = event_name();
    if (!name) return (void)r.reject(name.error());
    auto id = u64_arg(call, "eventId");
    if (!id) return (void)r.reject(id.error());
    {
      std::lock_guard lock(events_mu);
      // A page may only drop its own listeners: they are looked for among its window's alone.
      auto window = page_listeners.find(call.window_label());
      if (window != page_listeners.end()) {
        auto listener = window->second.by_id.find(*id);
        if (listener != window->second.by_id.end()) {
          // These references point into the by_id entry, so that entry has to be erased last.
          const auto& [event, target] = listener->second;
          auto of_name = window->second.by_event.find(event);
          auto of_target = of_name->second.find(target);
          ListenerGroup& group = of_target->second;
          // Ids ascend within a group, so a binary search finds the entry.
          auto at = std::lower_bound(group.begin(), group.end(), *id,
                                     [](const auto& entry, EventId wanted) { return entry.first < wanted; });
          if (at != group.end() && at->first == *id) group.erase(at);
          // Emptied groups and names are removed, which gives merged_handlers the non-empty groups
          // it needs.
          if (of_target->second.empty()) of_name->second.erase(of_target);
          if (of_name->second.empty()) window->second.by_event.erase(of_name);
          window->second.by_id.erase(listener);
        }
      }
    }
    // An id that is unknown or already removed gets the same answer, so unlisten can be repeated.
    r.resolve_json("null");
    return;
  }
  if (command == "emit" || command == "emit_to") {
    std::optional<std::string> target;
    if (command == "emit_to") {
      auto t = string_arg(call, "target");
      if (!t) return (void)r.reject(t.error());
      target = *t;
    }
    auto name = event_name();
    if (!name) return (void)r.reject(name.error());
    // The payload stays null for a bytes body, for a body that is not an object and for a missing
    // key.
    Json payload = nullptr;
    if (!call.has_bytes_body()) {
      const Json& body = std::get<Json>(call.body());
      if (body.is_object() && body.contains("payload")) payload = body.at("payload");
    }
    Status sent = emit_event(Event{*name, to_response_json(payload), target, call.window_label()});
    r.respond_status(sent);
    return;
  }
  r.reject(command_not_found_text(call.command()));
}

}  // namespace detail
}  // namespace quarn::fw
