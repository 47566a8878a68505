#pragma once
// The JSON form of a notification request and of the content handed back, as quarn-notify reads and
// prints them:
//   request: {"id": text, "content": CONTENT, "delivered": [text...] (optional: identifiers on screen)}
//   CONTENT: {"title", "subtitle", "body", "thread": texts (optional, default ""),
//             "userInfo": object (optional, default {}),
//             "sound": null (silent; the default when absent) | "default" | {"name": text},
//             "interruptionLevel": "passive" | "active" (default) | "timeSensitive" | "critical"}
// The printed content carries every member.
#include <string>
#include <vector>

#include "quarn/base/json.h"
#include "quarn/base/result.h"
#include "quarn/notifications/notification_center.h"

namespace quarn::notify {

struct ServiceRequest {
  notifications::NotificationRequest request;
  std::vector<std::string> delivered;
};

// Errors name the member at fault, e.g. "content.title: expected a text".
Result<ServiceRequest> request_from_json(const Json& json);
Result<notifications::NotificationContent> content_from_json(const Json& json);
Json content_to_json(const notifications::NotificationContent& content);

}  // namespace quarn::notify
