/*
 * Implements the notification centre on top of the desktop's D-Bus notification service. add files
 * a request in pending_ and arms a timer on the centre's thread; when it is due, show_due takes
 * the request out, calls Notify and records the result in shown_ with the server's id. Signals
 * from the service come back through handle_signal, which finds the entry by that id and tells the
 * delegate. mu_ guards the lists and the delegate and is released before bus calls, completions
 * and delegate calls; the connection is used on the centre's thread.
 */
#include "quarn/notifications/freedesktop_notification_center.h"

#include <gio/gio.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "quarn/dbus/connection.h"
#include "quarn/dbus/loop_thread.h"
#include "quarn/glib/holders.h"

namespace quarn::notifications {

// What the bus callbacks and timers reach; the loop thread's exit hook keeps it until the thread ends.
struct FreedesktopNotificationCenter::Loop {
  glib::GObjectPtr<GDBusConnection> connection;  // centre thread only
  guint subscription = 0;
  // A bare pointer, so callbacks look at abandoned before they follow it.
  FreedesktopNotificationCenter* owner = nullptr;
  // Set on the centre's thread when the centre was destroyed there: what is still armed then refers
  // to a centre that is gone, and is dropped unrun.
  bool abandoned = false;
};

namespace {

constexpr const char* kBusName = "org.freedesktop.Notifications";
constexpr const char* kObjectPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
// Bounds the blocking calls below, which hold up the rest of the centre's queue while they wait.
constexpr int kCallTimeoutMs = 5000;
constexpr std::uint32_t kClosedByUser = 2;
// A timer further out than this (about 24 days, GLib's millisecond limit) waits in steps.
constexpr double kMaxTimerSeconds = 2'000'000.0;

// Wall-clock time, the same base as delivered_at, so due times and delivery times can be compared.
double now_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// The service knows three urgencies, so time-sensitive and critical both become 2.
guint urgency_of(InterruptionLevel level) {
  switch (level) {
    case InterruptionLevel::kPassive:
      return 0;
    case InterruptionLevel::kActive:
      return 1;
    default:
      return 2;
  }
}

template <class F>
void guarded(F&& fn) noexcept {
  try {
    fn();
  } catch (...) {
    // Nothing crosses back into GLib.
  }
}

// What an armed timer carries. The generation tells its request from a later one with the same
// identifier, and the absolute time lets a stepped wait work out what is left.
struct Due {
  const FreedesktopNotificationCenter::Loop* loop;
  std::string identifier;
  std::uint64_t generation;
  double at;  // seconds since the Unix epoch
};

// Waits longer than GLib's timers allow in steps of at most kMaxTimerSeconds.
void arm_timer(GMainContext* context, Due due) {
  // A time already past gives 0. A wait of 5,000,000 seconds runs as steps of 2,000,000, 2,000,000
  // and 1,000,000, and the longest step, 2,000,000,000 ms, still fits a guint.
  double left = std::min(std::max(0.0, due.at - now_seconds()), kMaxTimerSeconds);
  // Rounded up so that the timer does not fire early: 0.4 ms becomes 1 ms.
  GSource* source = g_timeout_source_new(static_cast<guint>(std::ceil(left * 1000.0)));
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        auto* d = static_cast<Due*>(data);
        if (d->loop->abandoned) return G_SOURCE_REMOVE;
        guarded([&] {
          if (d->at - now_seconds() > 0.001) {
            // Passes a copy, because GLib deletes this Due once the source is removed. The next
            // step is a new source, which is why the callback returns G_SOURCE_REMOVE either way.
            arm_timer(g_main_context_get_thread_default(), *d);
          } else {
            d->loop->owner->show_due(d->identifier, d->generation);
          }
        });
        return G_SOURCE_REMOVE;
      },
      new Due(std::move(due)), [](gpointer data) { delete static_cast<Due*>(data); });
  g_source_attach(source, context);
  // The context took its own reference when the source was attached.
  g_source_unref(source);
}

}  // namespace


FreedesktopNotificationCenter::FreedesktopNotificationCenter(std::string address)
    : address_(std::move(address)), loop_(std::make_shared<Loop>()) {
  // Set before the thread exists, so no callback can find it null.
  loop_->owner = this;
  thread_ = std::make_unique<dbus::LoopThread>("notifications");
  // Unsubscribing queues work of its own, which the thread drains after this.
  thread_->at_exit([loop = loop_] {
    // Still null when connecting failed; then there is nothing to undo.
    if (!loop->connection) return;
    if (loop->subscription) g_dbus_connection_signal_unsubscribe(loop->connection.get(), loop->subscription);
    loop->connection.reset();
  });
  // Connecting can block, so it happens on the centre's thread and the constructor returns without
  // the result; wait_until_connected is how a caller learns it.
  post([this] { connect(); });
}

FreedesktopNotificationCenter::~FreedesktopNotificationCenter() {
  // Destroyed inside one of our own callbacks: the loop stops after it and the thread ends without
  // this object (dbus::LoopThread hands it to the reaper); armed timers find the flag and do nothing.
  if (thread_->is_loop_thread()) loop_->abandoned = true;
  // Posted tasks capture a bare this, so the thread is stopped while the members still exist.
  thread_->stop();
}

void FreedesktopNotificationCenter::post(std::function<void()> task) { thread_->post(std::move(task)); }

void FreedesktopNotificationCenter::handle_signal(FreedesktopNotificationCenter* self, const char* name,
                                                  void* parameters) {
  auto* params = static_cast<GVariant*>(parameters);
  // g_variant_get needs a value of exactly the type its format names, so a signal with other
  // arguments is ignored.
  if (g_strcmp0(name, "ActionInvoked") == 0 && g_variant_is_of_type(params, G_VARIANT_TYPE("(us)"))) {
    guint32 id = 0;
    const gchar* action = nullptr;
    // With &s the text still belongs to params; on_action receives it as a std::string copy.
    g_variant_get(params, "(u&s)", &id, &action);
    self->on_action(id, action ? action : "");
  } else if (g_strcmp0(name, "NotificationClosed") == 0 && g_variant_is_of_type(params, G_VARIANT_TYPE("(uu)"))) {
    guint32 id = 0;
    guint32 reason = 0;
    g_variant_get(params, "(uu)", &id, &reason);
    self->on_closed(id, reason);
  }
}

// Centre thread, first thing it runs.
void FreedesktopNotificationCenter::connect() {
  auto connection = dbus::connect_to_bus(address_);
  if (!connection.ok()) {
    // Settling with the error releases waiters. The connection stays null, which show_due and
    // remove_delivered check for.
    connection_.settle(std::string(connection.error()));
    return;
  }
  loop_->connection = std::move(connection).value();
  // The null signal name subscribes to all signals of the interface, and handle_signal sorts them.
  // GLib delivers them in the subscribing thread's default context, so subscribing has to happen
  // on the centre's thread.
  loop_->subscription = g_dbus_connection_signal_subscribe(
      loop_->connection.get(), kBusName, kInterface, nullptr, kObjectPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GVariant* parameters,
         gpointer data) {
        auto* shared = static_cast<Loop*>(data);
        if (shared->abandoned) return;
        guarded([&] { handle_signal(shared->owner, name, parameters); });
      },
      loop_.get(), nullptr);
  // Once the bus answers, the match rule is in.
  connection_.settle(dbus::sync_with_bus(loop_->connection.get(), kCallTimeoutMs));
}

bool FreedesktopNotificationCenter::wait_until_connected(std::chrono::milliseconds timeout) {
  return connection_.wait_ready(timeout);
}

void FreedesktopNotificationCenter::request_authorization(unsigned,
                                                          std::function<void(AuthorizationAnswer)> completion) {
  post([this, completion = std::move(completion)] {
    (void)wait_until_connected(std::chrono::milliseconds(kCallTimeoutMs));
    AuthorizationAnswer answer;
    // The options play no part here: granted means that the bus connection is ready.
    answer.granted = connection_.ready();
    if (auto error = connection_.error()) answer.error = *error;
    if (completion) completion(answer);
  });
}

void FreedesktopNotificationCenter::add(NotificationRequest request,
                                        std::function<void(std::optional<std::string>)> completion) {
  std::uint64_t generation = 0;
  std::string identifier = request.identifier;
  // Read now, because the request is moved into pending_ below.
  double interval = request.trigger ? request.trigger->interval_seconds : 0;
  {
    std::lock_guard lock(mu_);
    // If "a" is added twice, with generations 7 and 8, the timer for 7 finds 8 in pending_ and
    // leaves the newer request alone.
    generation = next_generation_++;
    // A replaced identifier moves to the end, and the list holds it once, in step with pending_.
    std::erase(pending_order_, identifier);
    pending_order_.push_back(identifier);
    pending_[identifier] = Pending{std::move(request), generation};
  }
  post([this, identifier, generation, interval, completion = std::move(completion)] {
    // Called before the timer is armed, so the completion comes before the notification is shown.
    if (completion) completion(std::nullopt);
    // A timer of its own; it finds its request gone or replaced (another generation) and does nothing.
    double wait = std::isfinite(interval) ? std::max(0.0, interval) : 1e12;  // never, in practice
    // The wait counts from when this task runs. No trigger or a negative interval gives 0 and is
    // due at once; an infinite or NaN one has become 1e12 seconds.
    arm_timer(thread_->context(), Due{loop_.get(), identifier, generation, now_seconds() + wait});
  });
}

void FreedesktopNotificationCenter::show_due(const std::string& identifier, std::uint64_t generation) {
  NotificationRequest request;
  std::uint32_t replaces = 0;
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(identifier);
    if (it == pending_.end() || it->second.generation != generation) return;
    // From here the request is out of pending_, so remove_pending can no longer stop it.
    request = std::move(it->second.request);
    pending_.erase(it);
    std::erase(pending_order_, identifier);
    for (const auto& shown : shown_) {
      // Handing the service its earlier id makes it replace that notification in place; 0 asks for
      // a new one.
      if (shown.notification.request.identifier == identifier) replaces = shown.server_id;
    }
  }
  if (!loop_->connection) return;

  const auto& content = request.content;
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  // Actions are pairs of key and label; the key "default" stands for a click on the notification
  // itself.
  g_variant_builder_add(&actions, "s", "default");
  g_variant_builder_add(&actions, "s", "Open");
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&hints, "{sv}", "urgency", g_variant_new_byte(static_cast<guchar>(urgency_of(content.interruption_level))));
  // Three cases: no sound asks for silence, the default sound sends no hint and leaves the choice
  // to the service, and a named sound is passed by name.
  if (!content.sound) {
    g_variant_builder_add(&hints, "{sv}", "suppress-sound", g_variant_new_boolean(TRUE));
  } else if (!content.sound->is_default()) {
    g_variant_builder_add(&hints, "{sv}", "sound-name", g_variant_new_string(content.sound->name.c_str()));
  }
  // The service takes one summary line, so title "Backup" and subtitle "Done" become "Backup —
  // Done".
  std::string summary = content.subtitle.empty() ? content.title : content.title + " — " + content.subtitle;
  glib::GErrorSlot error;
  // Blocks the centre's thread without holding mu_, so other threads can still add and remove
  // requests meanwhile.
  glib::GVariantPtr reply(g_dbus_connection_call_sync(
      loop_->connection.get(), kBusName, kObjectPath, kInterface, "Notify",
      g_variant_new("(susssasa{sv}i)", std::string(kApplicationName).c_str(), replaces, "", summary.c_str(),
                    content.body.c_str(), &actions, &hints, -1),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, error.out()));
  if (!reply) return;  // the service refused it: it is simply not shown
  guint32 server_id = 0;
  g_variant_get(reply.get(), "(u)", &server_id);

  DeliveredNotification delivered{std::move(request), now_seconds()};
  std::shared_ptr<NotificationCenterDelegate> delegate;
  {
    std::lock_guard lock(mu_);
    // Drops the entry this one replaces, so that an identifier appears once in shown_.
    std::erase_if(shown_, [&](const Shown& s) { return s.notification.request.identifier == identifier; });
    shown_.push_back(Shown{delivered, server_id});
    // Locked here but called after mu_ is released, so the delegate may call back into the centre.
    delegate = delegate_.lock();
  }
  // The service shows it whatever the answer; the delegate still hears of it, as the system's does.
  if (delegate) (void)delegate->will_present(delivered);
}

// Returns a copy, since another thread may erase the entry as soon as the lock is gone.
std::optional<FreedesktopNotificationCenter::Shown> FreedesktopNotificationCenter::shown_by_server_id(
    std::uint32_t server_id) const {
  std::lock_guard lock(mu_);
  for (const auto& shown : shown_) {
    if (shown.server_id == server_id) return shown;
  }
  return std::nullopt;
}

void FreedesktopNotificationCenter::on_action(std::uint32_t server_id, const std::string& action) {
  auto shown = shown_by_server_id(server_id);
  if (!shown) return;  // another program's notification
  std::shared_ptr<NotificationCenterDelegate> delegate;
  {
    std::lock_guard lock(mu_);
    delegate = delegate_.lock();
  }
  if (!delegate) return;
  std::string action_identifier = action == "default" ? std::string(kDefaultActionIdentifier) : action;
  // The completion is empty because nothing here waits for the delegate. A click leaves the entry
  // in shown_ until it is closed, removed or replaced.
  delegate->did_receive_response(NotificationResponse{shown->notification, std::move(action_identifier)}, [] {});
}

void FreedesktopNotificationCenter::on_closed(std::uint32_t server_id, std::uint32_t reason) {
  std::optional<Shown> shown;
  std::shared_ptr<NotificationCenterDelegate> delegate;
  {
    std::lock_guard lock(mu_);
    for (auto it = shown_.begin(); it != shown_.end(); ++it) {
      if (it->server_id == server_id) {
        // The entry goes whatever the reason for closing; the reason matters only for telling the
        // delegate.
        shown = std::move(*it);
        shown_.erase(it);
        break;
      }
    }
    delegate = delegate_.lock();
  }
  // After remove_delivered the entry is already gone, so the closing signal that follows is not
  // reported as a dismissal.
  if (!shown || !delegate || reason != kClosedByUser) return;
  delegate->did_receive_response(
      NotificationResponse{shown->notification, std::string(kDismissActionIdentifier)}, [] {});
}

void FreedesktopNotificationCenter::pending_requests(std::function<void(std::vector<NotificationRequest>)> completion) {
  post([this, completion = std::move(completion)] {
    std::vector<NotificationRequest> out;
    {
      std::lock_guard lock(mu_);
      // at() finds each identifier because pending_ and pending_order_ change together under mu_.
      for (const auto& identifier : pending_order_) out.push_back(pending_.at(identifier).request);
    }
    if (completion) completion(std::move(out));
  });
}

void FreedesktopNotificationCenter::remove_pending(const std::vector<std::string>& identifiers) {
  // Done under the lock instead of being posted, so it holds on return. The timer stays armed,
  // finds no request and does nothing.
  std::lock_guard lock(mu_);
  for (const auto& identifier : identifiers) {
    pending_.erase(identifier);
    std::erase(pending_order_, identifier);
  }
}

void FreedesktopNotificationCenter::delivered_notifications(
    std::function<void(std::vector<DeliveredNotification>)> completion) {
  post([this, completion = std::move(completion)] {
    std::vector<DeliveredNotification> out;
    {
      std::lock_guard lock(mu_);
      for (const auto& shown : shown_) out.push_back(shown.notification);
    }
    if (completion) completion(std::move(out));
  });
}

void FreedesktopNotificationCenter::remove_delivered(const std::vector<std::string>& identifiers) {
  std::vector<std::uint32_t> closing;
  {
    std::lock_guard lock(mu_);
    std::erase_if(shown_, [&](const Shown& s) {
      bool match = std::find(identifiers.begin(), identifiers.end(), s.notification.request.identifier) != identifiers.end();
      // The service knows notifications by its own ids, so these are collected before the entries
      // disappear.
      if (match) closing.push_back(s.server_id);
      return match;
    });
  }
  if (closing.empty()) return;
  post([this, closing] {
    if (!loop_->connection) return;
    for (auto id : closing) {
      // Sent without a callback: the reply is not waited for and a failure goes unreported.
      g_dbus_connection_call(loop_->connection.get(), kBusName, kObjectPath, kInterface, "CloseNotification",
                             g_variant_new("(u)", id), nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr,
                             nullptr, nullptr);
    }
  });
}

void FreedesktopNotificationCenter::set_delegate(std::weak_ptr<NotificationCenterDelegate> delegate) {
  std::lock_guard lock(mu_);
  delegate_ = std::move(delegate);
}

}  // namespace quarn::notifications
