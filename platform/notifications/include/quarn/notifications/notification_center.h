#pragma once
// The user-notification centre: what a notification shows, the requests waiting for their time and the
// notifications on screen. Completions never run inside the call that takes them: they run later on the
// centre's own queue, as the system centre does, so a caller must not hold a lock the completion needs.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quarn/base/json.h"

namespace quarn::notifications {

// How strongly a notification asks for attention; passive shows it in the list without a banner or sound.
enum class InterruptionLevel : std::uint8_t {
  kPassive = 0,
  kActive = 1,
  kTimeSensitive = 2,
  kCritical = 3,
};

struct NotificationSound {
  std::string name;  // empty: the system's default sound
  static NotificationSound default_sound() { return {}; }
  static NotificationSound named(std::string name) { return {std::move(name)}; }
  bool is_default() const { return name.empty(); }
  bool operator==(const NotificationSound&) const = default;
};

// A notification's content; a plain value, so every copy is a mutable copy.
struct NotificationContent {
  std::string title;
  std::string subtitle;
  std::string body;
  std::string thread_identifier;        // empty: not grouped
  Json user_info = Json::object();      // always an object
  std::optional<NotificationSound> sound;  // none: silent
  InterruptionLevel interruption_level = InterruptionLevel::kActive;
  bool operator==(const NotificationContent&) const = default;
};

struct TimeIntervalTrigger {
  double interval_seconds = 0;
  bool repeats = false;
  bool operator==(const TimeIntervalTrigger&) const = default;
};

struct NotificationRequest {
  std::string identifier;
  NotificationContent content;
  std::optional<TimeIntervalTrigger> trigger;  // none: show at once
  bool operator==(const NotificationRequest&) const = default;
};

struct DeliveredNotification {
  NotificationRequest request;
  double delivered_at = 0;  // seconds since the Unix epoch
};

// Authorisation options, combined as a bit set.
enum AuthorizationOption : unsigned {
  kAuthorizationBadge = 1,
  kAuthorizationSound = 2,
  kAuthorizationAlert = 4,
};

struct AuthorizationAnswer {
  bool granted = false;
  std::optional<std::string> error;  // the error's description
};

// Presentation options for a notification arriving while the application is in front.
enum PresentationOption : unsigned {
  kPresentBadge = 1,
  kPresentSound = 2,
  kPresentList = 8,
  kPresentBanner = 16,
};

// The action of a click on the notification itself; dismissals and custom actions carry other texts.
inline constexpr std::string_view kDefaultActionIdentifier = "default";
inline constexpr std::string_view kDismissActionIdentifier = "dismiss";

struct NotificationResponse {
  DeliveredNotification notification;
  std::string action_identifier;
};

// Receives presentations and clicks, on the centre's queue. The centre keeps only a weak reference.
class NotificationCenterDelegate {
 public:
  virtual ~NotificationCenterDelegate() = default;
  virtual unsigned will_present(const DeliveredNotification& notification) = 0;
  // completion must be called once the response has been handled.
  virtual void did_receive_response(const NotificationResponse& response, std::function<void()> completion) = 0;
};

class UserNotificationCenter {
 public:
  virtual ~UserNotificationCenter() = default;

  virtual void request_authorization(unsigned options, std::function<void(AuthorizationAnswer)> completion) = 0;
  // Adds or replaces (same identifier) a request; completion gets the error's description, if any.
  virtual void add(NotificationRequest request,
                   std::function<void(std::optional<std::string> error)> completion) = 0;
  virtual void pending_requests(std::function<void(std::vector<NotificationRequest>)> completion) = 0;
  // Takes effect before the call returns. Unknown identifiers are ignored.
  virtual void remove_pending(const std::vector<std::string>& identifiers) = 0;
  virtual void delivered_notifications(std::function<void(std::vector<DeliveredNotification>)> completion) = 0;
  virtual void remove_delivered(const std::vector<std::string>& identifiers) = 0;
  virtual void set_delegate(std::weak_ptr<NotificationCenterDelegate> delegate) = 0;
};

}  // namespace quarn::notifications
