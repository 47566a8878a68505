#pragma once
// The notification service: opens each incoming push's sealed payload, rewrites the notification,
// names its sender, silences an update of a notification already on screen, and hands the result to
// the system's completion exactly once, whatever fails and however the expiry races the normal path.
// One service object per request. Its entries, helper and state keep the names the platform's
// notification service extension gives them (didReceive, contentHandler, bestAttempt...), on purpose.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "quarn/notifications/notification_center.h"
#include "quarn/notify/payload.h"

namespace quarn::notify {

// Unicode lower case of UTF-8 text (code point by code point); invalid bytes are kept as they are.
std::string lowercase(std::string_view text);

// The title shown for a message title and a sender: the title when, compared in lower case, it equals
// the sender or starts with the sender and one space; otherwise the sender as written.
std::string title_for_sender(const std::string& title, const std::string& sender);

class NotificationService {
 public:
  using Content = notifications::NotificationContent;
  using ContentHandler = std::function<void(Content)>;

  NotificationService(std::shared_ptr<notifications::UserNotificationCenter> center, KeyReader read_key);

  // The system's entry for one request. The handler is called once, from this thread or from the
  // centre's queue, outside any lock; it must not throw.
  void didReceive(const notifications::NotificationRequest& request, ContentHandler handler);

  // The system's last call: hands over whatever is ready now, unless it was handed over already.
  void serviceExtensionTimeWillExpire();

 private:
  struct State {
    std::mutex lock;
    ContentHandler contentHandler;
    std::optional<Content> bestAttempt;
  };

  void quietIfShown(const std::string& identifier, std::function<void()> then);
  static void deliver(State& state);

  std::shared_ptr<notifications::UserNotificationCenter> center_;
  KeyReader read_key_;
  // Shared with the centre's completion, which may outlive this object.
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace quarn::notify
