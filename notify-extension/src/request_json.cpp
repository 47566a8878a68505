/*
 * Converts between JSON and the notification request and content types. request_from_json checks
 * the identifier, passes the content member to content_from_json and then reads the list of
 * delivered identifiers; reading stops at the first member that does not fit, with an error that
 * names it. content_to_json writes content in the form that content_from_json reads. Members that
 * are not looked for are ignored.
 */
#include "quarn/notify/request_json.h"

#include <array>
#include <utility>

namespace quarn::notify {
namespace {

using notifications::InterruptionLevel;
using notifications::NotificationSound;

// Both directions use this table. A level without a row could not be read, and content_to_json
// would leave the member out.
constexpr std::array<std::pair<InterruptionLevel, std::string_view>, 4> kLevels = {{
    {InterruptionLevel::kPassive, "passive"},
    {InterruptionLevel::kActive, "active"},
    {InterruptionLevel::kTimeSensitive, "timeSensitive"},
    {InterruptionLevel::kCritical, "critical"},
}};

// An absent member leaves out untouched, so the value already in the caller's field stands. Null
// is not taken as absent: it fails like a number would.
Status read_text(const Json& object, const char* key, const std::string& where, std::string& out) {
  auto it = object.find(key);
  if (it == object.end()) return {};
  if (!it->is_string()) return fail(where + key + ": expected a text");
  out = it->get<std::string>();
  return {};
}

}  // namespace

Result<notifications::NotificationContent> content_from_json(const Json& json) {
  if (!json.is_object()) return fail("content: expected an object");
  notifications::NotificationContent content;
  const std::string where = "content.";
  // Pairs each member name with the address of the field it fills, so that a wrong "thread" is
  // reported as "content.thread: expected a text".
  for (auto [key, out] : {std::pair{"title", &content.title}, std::pair{"subtitle", &content.subtitle},
                          std::pair{"body", &content.body}, std::pair{"thread", &content.thread_identifier}}) {
    QUARN_TRY_STATUS(read_text(json, key, where, *out));
  }
  if (auto it = json.find("userInfo"); it != json.end()) {
    if (!it->is_object()) return fail("content.userInfo: expected an object");
    content.user_info = *it;
  }
  // Cleared first so that an absent or null sound means silent, whatever a new content object
  // starts with.
  content.sound.reset();
  if (auto it = json.find("sound"); it != json.end() && !it->is_null()) {
    // An object must hold a non-empty name and nothing else: {"name": "a", "volume": 1} is refused
    // by the size check.
    if (it->is_string() && it->get_ref<const std::string&>() == "default") {
      content.sound = NotificationSound::default_sound();
    } else if (it->is_object() && it->size() == 1 && it->contains("name") && (*it)["name"].is_string() &&
               !(*it)["name"].get_ref<const std::string&>().empty()) {
      content.sound = NotificationSound::named((*it)["name"].get<std::string>());
    } else {
      return fail("content.sound: expected null, \"default\" or {\"name\": text}");
    }
  }
  if (auto it = json.find("interruptionLevel"); it != json.end()) {
    // Stays false for a non-text as well as for an unlisted name, so null also ends in the error
    // below.
    bool known = false;
    if (it->is_string()) {
      for (const auto& [level, name] : kLevels) {
        if (it->get_ref<const std::string&>() == name) {
          content.interruption_level = level;
          known = true;
        }
      }
    }
    if (!known) return fail("content.interruptionLevel: expected passive, active, timeSensitive or critical");
  }
  return content;
}

Json content_to_json(const notifications::NotificationContent& content) {
  Json out = Json::object();
  out["title"] = content.title;
  out["subtitle"] = content.subtitle;
  out["body"] = content.body;
  out["thread"] = content.thread_identifier;
  out["userInfo"] = content.user_info;
  if (!content.sound) {
    out["sound"] = nullptr;
  } else if (content.sound->is_default()) {
    out["sound"] = "default";
  } else {
    // The single-member form that content_from_json accepts.
    out["sound"] = Json{{"name", content.sound->name}};
  }
  for (const auto& [level, name] : kLevels) {
    if (level == content.interruption_level) out["interruptionLevel"] = std::string(name);
  }
  return out;
}

Result<ServiceRequest> request_from_json(const Json& json) {
  if (!json.is_object()) return fail("request: expected an object");
  ServiceRequest out;
  auto id = json.find("id");
  if (id == json.end() || !id->is_string()) return fail("id: expected a text");
  out.request.identifier = id->get<std::string>();
  auto content = json.find("content");
  if (content == json.end()) return fail("content: missing");
  QUARN_TRY(out.request.content, content_from_json(*content));
  // May be left out, but when present it must be an array; null is refused here, unlike for the
  // sound.
  if (auto delivered = json.find("delivered"); delivered != json.end()) {
    if (!delivered->is_array()) return fail("delivered: expected an array of texts");
    for (const auto& item : *delivered) {
      if (!item.is_string()) return fail("delivered: expected an array of texts");
      out.delivered.push_back(item.get<std::string>());
    }
  }
  return out;
}

}  // namespace quarn::notify
