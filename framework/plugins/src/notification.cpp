/*
 * Serves the page's notification commands by turning JSON options into requests for a
 * UserNotificationCenter and answering through the call's Responder. A command either answers at
 * once or gives the centre a callback that keeps a copy of the responder and answers later. All
 * calls share one NotificationState with the centre, the last known permission and the id counter.
 * The centre may be null: permission then reads as denied, the lists are empty and showing a
 * notification is refused.
 */
#include "quarn/fw/plugins/notification.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "quarn/fw/js/plugin_scripts.h"

namespace quarn::fw::plugins {
namespace {

namespace un = notifications;

constexpr std::string_view kUnavailable = "notifications are not available";

constexpr std::string_view kPageScript = js::kNotificationScript;

// Held by shared_ptr in the plugin's handler and in a waiting authorization callback, so it lives
// as long as either. mu guards granted; center is set before the handler exists and not changed
// afterwards, so it is read without the lock.
struct NotificationState {
  std::shared_ptr<un::UserNotificationCenter> center;
  std::mutex mu;
  std::optional<bool> granted;  // none: never asked
  // Used only for requests that bring no id of their own.
  std::atomic<std::int64_t> next_id{1};

  std::optional<bool> permission() {
    // False rather than none, so that the page sees "denied" and not "prompt" when there is nobody
    // to ask.
    if (!center) return false;
    std::lock_guard lock(mu);
    return granted;
  }
  void remember(bool value) {
    std::lock_guard lock(mu);
    granted = value;
  }
};

std::string state_text(std::optional<bool> granted) {
  if (!granted) return "prompt";
  return *granted ? "granted" : "denied";
}

// Null when the body is not JSON or is JSON but not an object. The pointer refers into the call
// and must not outlive it.
const Json* body_object(const Invoke& call) {
  const auto* body = std::get_if<Json>(&call.body());
  return body && body->is_object() ? body : nullptr;
}

// A member that must be a text when present.
Result<std::string> text_member(const Invoke& call, const Json& object, std::string_view key) {
  auto it = object.find(key);
  // Absent and null both become an empty text, so callers cannot tell them from "".
  if (it == object.end() || it->is_null()) return std::string();
  if (!it->is_string()) {
    return fail(invalid_args_text(call.command(), key, "invalid type: " + it->dump() + ", expected a string"));
  }
  return it->get<std::string>();
}

// The page's options as a centre request.
Result<un::NotificationRequest> request_from(const Invoke& call, const Json& options, NotificationState& state) {
  if (!options.is_object()) {
    return fail(invalid_args_text(call.command(), "options", "invalid type: " + options.dump() + ", expected an object"));
  }
  un::NotificationRequest request;
  QUARN_TRY(request.content.title, text_member(call, options, "title"));
  QUARN_TRY(request.content.body, text_member(call, options, "body"));
  QUARN_TRY(request.content.thread_identifier, text_member(call, options, "group"));
  QUARN_TRY(auto sound, text_member(call, options, "sound"));
  std::int64_t id = 0;
  if (auto it = options.find("id"); it != options.end() && !it->is_null()) {
    // Compared as 64 bits, so that 2147483648, one past INT32_MAX, is refused instead of being cut
    // to 32 bits.
    if (!it->is_number_integer() || it->get<std::int64_t>() < INT32_MIN || it->get<std::int64_t>() > INT32_MAX) {
      return fail(invalid_args_text(call.command(), "id", "invalid value: " + it->dump() + ", expected i32"));
    }
    id = it->get<std::int64_t>();
  } else {
    id = state.next_id++;
  }
  // The identifier is the id in decimal. identifiers_arg builds the same text, so a notification
  // shown with id 7 is cancelled or removed as "7".
  request.identifier = std::to_string(id);
  // Anything but a boolean counts as not silent. When silent, the sound stays unset even if the
  // options name one.
  bool silent = false;
  if (auto it = options.find("silent"); it != options.end() && it->is_boolean()) silent = it->get<bool>();
  if (!silent) {
    request.content.sound = sound.empty() ? un::NotificationSound::default_sound() : un::NotificationSound::named(sound);
  }
  // Carries the id as a number, so that summary_of can give the page back 7 and not "7".
  request.content.user_info = Json::object({{"id", id}});
  return request;
}

// Adds the requests one after the other; answers the first failure, or null once all are in.
void add_all(std::shared_ptr<un::UserNotificationCenter> center, std::vector<un::NotificationRequest> requests,
             size_t index, Responder responder) {
  // Ends the chain, and also answers null at once for an empty batch.
  if (index >= requests.size()) {
    responder.resolve_json("null");
    return;
  }
  // Copied out first, because the callback below takes over the whole vector.
  un::NotificationRequest request = requests[index];
  // The next request is added only from the callback of the one before. If the second of three
  // fails, the first stays added, the third is not sent and the page gets the second's error.
  center->add(std::move(request), [center, requests = std::move(requests), index, responder](
                                      std::optional<std::string> error) mutable {
    if (error) {
      responder.reject(*error);
      return;
    }
    add_all(std::move(center), std::move(requests), index + 1, std::move(responder));
  });
}

Json summary_of(const un::NotificationRequest& request) {
  // Requests without an id in user_info are listed under their identifier as a text.
  Json id = request.content.user_info.is_object() && request.content.user_info.contains("id")
                ? request.content.user_info["id"]
                : Json(request.identifier);
  return Json::object({{"id", id}, {"title", request.content.title}, {"body", request.content.body}});
}

// Identifiers from a list of ids, or of objects with an "id".
Result<std::vector<std::string>> identifiers_arg(const Invoke& call, std::string_view key) {
  QUARN_TRY(Json list, json_value_arg(call, key));
  std::vector<std::string> out;
  if (!list.is_array()) {
    return fail(invalid_args_text(call.command(), key, "invalid type: " + list.dump() + ", expected a sequence"));
  }
  for (const Json& item : list) {
    // Both 7 and {"id": 7} are taken. An object without "id" stands for itself and then fails the
    // integer check.
    const Json& id = item.is_object() && item.contains("id") ? item["id"] : item;
    if (!id.is_number_integer()) {
      return fail(invalid_args_text(call.command(), key, "invalid value: " + item.dump() + ", expected an id"));
    }
    out.push_back(std::to_string(id.get<std::int64_t>()));
  }
  return out;
}

// Runs one command. Reaching the final false means that the command is not one of this plugin's;
// branches that wait for the centre return true before the answer exists.
bool notification_invoke(const std::shared_ptr<NotificationState>& state, const Invoke& call,
                         std::string_view command) {
  const Responder& responder = call.responder();
  const auto& center = state->center;

  // Three answers: true, false, or null while the user has not been asked.
  if (command == "is_permission_granted") {
    auto granted = state->permission();
    return responder.resolve_json(granted ? (*granted ? "true" : "false") : "null");
  }
  if (command == "permission_state") return responder.resolve(Json(state_text(state->permission())));
  if (command == "check_permissions") {
    return responder.resolve(Json::object({{"display", state_text(state->permission())}}));
  }
  if (command == "request_permission") {
    if (!center) return responder.resolve(Json("denied"));
    center->request_authorization(un::kAuthorizationAlert | un::kAuthorizationSound | un::kAuthorizationBadge,
                                  [state, responder](un::AuthorizationAnswer answer) {
                                    // Stored before the page is answered, so that a permission
                                    // query sent on that answer already sees the new value.
                                    state->remember(answer.granted);
                                    responder.resolve(Json(state_text(answer.granted)));
                                  });
    return true;
  }
  if (command == "notify" || command == "show" || command == "batch") {
    const Json* body = body_object(call);
    std::vector<un::NotificationRequest> requests;
    if (command == "batch") {
      auto list = json_value_arg(call, "notifications");
      if (!list) return responder.reject(list.error());
      if (!list->is_array()) {
        return responder.reject(
            invalid_args_text(call.command(), "notifications", "invalid type: " + list->dump() + ", expected a sequence"));
      }
      // All entries are converted before the first is added, so one bad entry rejects the batch
      // with nothing shown.
      for (const Json& options : *list) {
        auto request = request_from(call, options, *state);
        if (!request) return responder.reject(request.error());
        requests.push_back(std::move(request).value());
      }
    } else {
      // A body that is not an object is reported as the missing key "options".
      if (!body || !body->contains("options")) {
        return responder.reject(invalid_args_text(call.command(), "options", missing_key_reason(call.command(), "options")));
      }
      auto request = request_from(call, (*body)["options"], *state);
      if (!request) return responder.reject(request.error());
      requests.push_back(std::move(request).value());
    }
    // Checked after the arguments, so that a malformed call gets its own error even without a
    // centre.
    if (!center) return responder.reject(std::string(kUnavailable));
    add_all(center, std::move(requests), 0, responder);
    return true;
  }
  if (command == "cancel") {
    auto ids = identifiers_arg(call, "notifications");
    if (!ids) return responder.reject(ids.error());
    // Without a centre nothing can be pending, so the ids are still checked but the command
    // succeeds.
    if (center) center->remove_pending(*ids);
    return responder.resolve_json("null");
  }
  if (command == "remove_active") {
    auto ids = identifiers_arg(call, "notifications");
    if (!ids) return responder.reject(ids.error());
    if (center) center->remove_delivered(*ids);
    return responder.resolve_json("null");
  }
  if (command == "get_pending") {
    if (!center) return responder.resolve(Json::array());
    center->pending_requests([responder](std::vector<un::NotificationRequest> pending) {
      Json list = Json::array();
      for (const auto& request : pending) list.push_back(summary_of(request));
      responder.resolve(list);
    });
    return true;
  }
  if (command == "get_active") {
    if (!center) return responder.resolve(Json::array());
    center->delivered_notifications([responder](std::vector<un::DeliveredNotification> delivered) {
      Json list = Json::array();
      for (const auto& shown : delivered) list.push_back(summary_of(shown.request));
      responder.resolve(list);
    });
    return true;
  }
  // Desktop notifications have no channels, action types or listeners to keep.
  if (command == "list_channels") return responder.resolve(Json::array());
  // Answered null without reading the arguments, so page code that calls these goes on without an
  // error.
  if (command == "create_channel" || command == "delete_channel" || command == "register_action_types" ||
      command == "register_listener" || command == "remove_listener") {
    return responder.resolve_json("null");
  }
  return false;
}

}  // namespace

Plugin notification_plugin(std::shared_ptr<un::UserNotificationCenter> center) {
  // One state for each plugin made; the handler's copy of the pointer keeps it alive after this
  // returns.
  auto state = std::make_shared<NotificationState>();
  state->center = std::move(center);
  Plugin plugin;
  plugin.name = std::string(kNotificationPluginName);
  plugin.invoke = [state](const Invoke& call, std::string_view command) {
    return notification_invoke(state, call, command);
  };
  plugin.page_script = std::string(kPageScript);
  return plugin;
}

}  // namespace quarn::fw::plugins
