/*
 * Turns screensaver signals from D-Bus into observer calls on one dedicated thread. The
 * constructor posts connect() there, which opens the bus, subscribes and settles listening_ with
 * the outcome that wait_until_listening() and error() read. A signal then passes through
 * on_active_changed() to deliver_lock(). Observers can be added from other threads meanwhile, so
 * mu_ guards their list.
 */
#include "quarn/screenlock/dbus_screen_lock.h"

#include <gio/gio.h>

#include "quarn/dbus/connection.h"
#include "quarn/dbus/loop_thread.h"
#include "quarn/glib/holders.h"

namespace quarn::screenlock {

namespace {

void on_active_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                       gpointer self) {
  // The sender chooses a signal's arguments, and g_variant_get needs a value that matches its
  // format, so other shapes are dropped first.
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) return;
  gboolean active = FALSE;
  g_variant_get(parameters, "(b)", &active);
  // Only the start of a lock counts; the screensaver going away is not a lock.
  if (active) static_cast<DbusScreenLockCenter*>(self)->deliver_lock();
}

}  // namespace

DbusScreenLockCenter::DbusScreenLockCenter(std::string address)
    : address_(std::move(address)), thread_(std::make_unique<dbus::LoopThread>("screen-lock")) {
  thread_->post([this] { connect(); });
}

// Stops the thread while every member still exists, because its work and signal callbacks hold a
// bare `this`.
DbusScreenLockCenter::~DbusScreenLockCenter() { thread_->stop(); }

void DbusScreenLockCenter::add_observer(LockedCallback on_locked) {
  // An empty function would throw when called, so it is never stored.
  if (!on_locked) return;
  std::lock_guard lock(mu_);
  observers_.push_back(std::move(on_locked));
}

void DbusScreenLockCenter::deliver_lock() {
  std::vector<LockedCallback> observers;
  {
    std::lock_guard lock(mu_);
    // Copied so that an observer can call add_observer() without deadlocking on mu_.
    observers = observers_;
  }
  for (auto& observer : observers) {
    try {
      observer();
    } catch (...) {
      // Nothing crosses back into GLib.
    }
  }
}

bool DbusScreenLockCenter::wait_until_listening(std::chrono::milliseconds timeout) {
  return listening_.wait_ready(timeout);
}

std::optional<std::string> DbusScreenLockCenter::error() const { return listening_.error(); }

// The centre's thread, first thing it runs.
void DbusScreenLockCenter::connect() {
  auto connection = dbus::connect_to_bus(address_);
  if (!connection.ok()) {
    // Settling with the error releases waiters at once instead of leaving them to time out.
    listening_.settle(std::string(connection.error()));
    return;
  }
  struct Subscribed {
    glib::GObjectPtr<GDBusConnection> connection;
    std::vector<guint> ids;
  };
  auto subscribed = std::make_shared<Subscribed>();
  subscribed->connection = std::move(connection).value();
  for (const char* interface : kScreenSaverInterfaces) {
    // The null sender and object path match any, since desktops emit the signal from different
    // paths; the interface and signal name do the filtering.
    subscribed->ids.push_back(g_dbus_connection_signal_subscribe(subscribed->connection.get(), nullptr, interface,
                                                                 "ActiveChanged", nullptr, nullptr,
                                                                 G_DBUS_SIGNAL_FLAGS_NONE, on_active_changed, this,
                                                                 nullptr));
  }
  // Unsubscribing queues work of its own, which the thread drains after this.
  thread_->at_exit([subscribed] {
    for (guint id : subscribed->ids) g_dbus_connection_signal_unsubscribe(subscribed->connection.get(), id);
    subscribed->connection.reset();
  });
  // Once the bus answers, the match rules are in.
  listening_.settle(dbus::sync_with_bus(subscribed->connection.get()));
}

}  // namespace quarn::screenlock
