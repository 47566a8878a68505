#pragma once
// The notification centre over the desktop's notification service (org.freedesktop.Notifications on
// the session bus). The service only shows notifications: the requests waiting for their time and
// their timers are kept here, and a request is handed to the service (Notify) when its time comes.
// A click on the notification's default action (ActionInvoked "default") reaches the delegate as a
// click; a dismissal by the user (NotificationClosed, reason 2) as a dismissal.
//
// One thread runs the bus connection, the timers and every completion and delegate call: the
// centre's queue. remove_pending takes effect before it returns.
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "quarn/dbus/settlement.h"
#include "quarn/notifications/notification_center.h"

namespace quarn::dbus {
class LoopThread;
}

namespace quarn::notifications {

inline constexpr std::string_view kApplicationName = "quarnhaven";

class FreedesktopNotificationCenter final : public UserNotificationCenter {
 public:
  // Connects to the bus at `address` on the centre's thread; a bus that cannot be reached makes
  // authorisation answer its error and leaves requests unshown.
  explicit FreedesktopNotificationCenter(std::string address);
  ~FreedesktopNotificationCenter() override;
  FreedesktopNotificationCenter(const FreedesktopNotificationCenter&) = delete;
  FreedesktopNotificationCenter& operator=(const FreedesktopNotificationCenter&) = delete;

  // Granted when the bus connection stands; otherwise not granted, with the connection's error.
  void request_authorization(unsigned options, std::function<void(AuthorizationAnswer)> completion) override;
  void add(NotificationRequest request, std::function<void(std::optional<std::string> error)> completion) override;
  void pending_requests(std::function<void(std::vector<NotificationRequest>)> completion) override;
  void remove_pending(const std::vector<std::string>& identifiers) override;
  void delivered_notifications(std::function<void(std::vector<DeliveredNotification>)> completion) override;
  // Closes them on screen (CloseNotification).
  void remove_delivered(const std::vector<std::string>& identifiers) override;
  void set_delegate(std::weak_ptr<NotificationCenterDelegate> delegate) override;

  // Waits until the connection is made or has failed; true when connected and the signals are heard.
  bool wait_until_connected(std::chrono::milliseconds timeout);

  struct Loop;

 private:
  struct Pending {
    NotificationRequest request;
    std::uint64_t generation = 0;
  };
  struct Shown {
    DeliveredNotification notification;
    std::uint32_t server_id = 0;
  };

  void connect();
  void post(std::function<void()> task);
  void on_action(std::uint32_t server_id, const std::string& action);
  void on_closed(std::uint32_t server_id, std::uint32_t reason);
  std::optional<Shown> shown_by_server_id(std::uint32_t server_id) const;

  std::string address_;
  // Shared with the centre's thread, which may outlive this object (see the destructor).
  std::shared_ptr<Loop> loop_;
  dbus::Settlement connection_;

  mutable std::mutex mu_;
  std::map<std::string, Pending> pending_;
  std::vector<std::string> pending_order_;  // identifiers in the order they were added
  std::uint64_t next_generation_ = 1;
  std::vector<Shown> shown_;
  std::weak_ptr<NotificationCenterDelegate> delegate_;

  std::unique_ptr<dbus::LoopThread> thread_;  // last: starts once every member above exists

 public:
  // Centre thread: hands the request to the service when it is still the one its timer was set for.
  void show_due(const std::string& identifier, std::uint64_t generation);
  // GLib callbacks (centre thread).
  static void handle_signal(FreedesktopNotificationCenter* self, const char* name, void* parameters);
};

}  // namespace quarn::notifications
