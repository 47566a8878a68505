#include "quarn/fw/events.h"

#include "app_core.h"
#include "quarn/fw/app.h"

namespace quarn::fw {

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

namespace detail {

Status AppCore::emit_event(Event event) {
  if (!is_valid_event_name(event.name)) return fail(invalid_event_name_text(event.name));

  // Native listeners run here, on the emitting thread, outside the lock so that they may listen,
  // unlisten or emit themselves.
  std::vector<std::shared_ptr<EventListener>> listeners;
  {
    std::lock_guard lock(events_mu);
    for (auto& [id, entry] : native_listeners) {
      if (entry.first == event.name) listeners.push_back(entry.second);
    }
  }
  for (auto& listener : listeners) {
    try {
      (*listener)(event);
    } catch (...) {
      // A listener's failure must not stop the others or reach the emitter.
    }
  }

  auto self = shared_from_this();
  bool posted = backend->post_impl([self, event = std::move(event)] {
    std::vector<std::string> labels;
    {
      std::lock_guard lock(self->windows_mu);
      for (auto& [label, record] : self->windows) labels.push_back(label);
    }
    for (const auto& label : labels) {
      auto record = self->window_record(label);
      if (!record) continue;
      std::vector<std::uint64_t> handlers;
      {
        std::lock_guard lock(self->events_mu);
        for (auto& [id, l] : self->page_listeners) {
          if (l.label != label || l.page_load != record->page_load.load() || l.event != event.name) continue;
          // A listener bound to one target hears events addressed to everyone or to that target.
          if (l.target && event.target && *l.target != *event.target) continue;
          handlers.push_back(l.handler);
        }
      }
      bool addressed = !event.target || *event.target == label;
      if (addressed || !handlers.empty()) {
        self->backend->deliver_event_impl(label, event.name, event.payload, handlers);
      }
    }
  });
  if (!posted) return fail("the event loop has ended");
  return {};
}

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
    PageListener listener{call.window_label(), record ? record->page_load.load() : call.page_load(), *name,
                          *target, *handler};
    EventId id;
    {
      std::lock_guard lock(events_mu);
      id = next_event_id++;
      page_listeners.emplace(id, std::move(listener));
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
      auto it = page_listeners.find(*id);
      // A page may only drop its own listeners.
      if (it != page_listeners.end() && it->second.label == call.window_label()) page_listeners.erase(it);
    }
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
