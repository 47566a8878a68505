#pragma once
// A notification centre kept in memory: a serial queue thread runs the completions, as the system
// centre's queue would. It is quarn-notify's centre for its one request, since there is no system
// centre to ask; it also answers what a test scripts (authorisation answer, add failures, held
// completions, firing and clicking).
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "quarn/notifications/notification_center.h"

namespace quarn::notifications {

class MemoryNotificationCenter final : public UserNotificationCenter {
 public:
  MemoryNotificationCenter();
  // Stops the queue; completions still queued or held are dropped without running.
  ~MemoryNotificationCenter() override;
  MemoryNotificationCenter(const MemoryNotificationCenter&) = delete;
  MemoryNotificationCenter& operator=(const MemoryNotificationCenter&) = delete;

  void request_authorization(unsigned options, std::function<void(AuthorizationAnswer)> completion) override;
  void add(NotificationRequest request, std::function<void(std::optional<std::string> error)> completion) override;
  void pending_requests(std::function<void(std::vector<NotificationRequest>)> completion) override;
  void remove_pending(const std::vector<std::string>& identifiers) override;
  void delivered_notifications(std::function<void(std::vector<DeliveredNotification>)> completion) override;
  void remove_delivered(const std::vector<std::string>& identifiers) override;
  void set_delegate(std::weak_ptr<NotificationCenterDelegate> delegate) override;

  // --- scripting ---
  void set_authorization_answer(AuthorizationAnswer answer);
  unsigned last_authorization_options() const;
  // The next adds fail with this description (none: they succeed again).
  void set_add_error(std::optional<std::string> error);
  // While held, completions queue up and run only after release_completions().
  void hold_completions();
  void release_completions();
  // Waits until every queued completion has run (held ones excepted).
  void drain();

  // Puts a notification on screen directly, replacing one with the same identifier.
  void show(NotificationRequest request);
  // Moves a pending request on screen, asking the delegate for its presentation options (recorded in
  // last_presentation_options). False when no such request is pending.
  bool fire_pending(const std::string& identifier);
  std::optional<unsigned> last_presentation_options() const;
  // A click (or other action) on a notification on screen, handed to the delegate on the queue. False
  // when no such notification is shown.
  bool respond(const std::string& identifier, std::string action_identifier);

  // Synchronous views for assertions.
  std::vector<NotificationRequest> pending_snapshot() const;
  std::vector<DeliveredNotification> delivered_snapshot() const;
  int delivered_queries() const;

 private:
  void post(std::function<void()> task);
  void run_queue();

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<std::function<void()>> queue_;
  std::deque<std::function<void()>> held_;
  bool holding_ = false;
  bool running_task_ = false;
  bool stopping_ = false;

  std::vector<NotificationRequest> pending_;
  std::vector<DeliveredNotification> delivered_;
  std::weak_ptr<NotificationCenterDelegate> delegate_;
  AuthorizationAnswer authorization_{true, std::nullopt};
  unsigned last_options_ = 0;
  std::optional<std::string> add_error_;
  std::optional<unsigned> last_presentation_;
  int delivered_queries_ = 0;

  std::thread worker_;  // last: starts after every member above exists
};

}  // namespace quarn::notifications
