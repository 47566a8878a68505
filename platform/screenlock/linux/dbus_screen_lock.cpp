#include "quarn/screenlock/dbus_screen_lock.h"

#include <gio/gio.h>
#include <pthread.h>


namespace quarn::screenlock {

struct DbusScreenLockCenter::Loop {
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  ~Loop() {
    if (loop) g_main_loop_unref(loop);
    if (context) g_main_context_unref(context);
  }
};

namespace {

void on_active_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                       gpointer self) {
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) return;
  gboolean active = FALSE;
  g_variant_get(parameters, "(b)", &active);
  // Only the start of a lock counts; the screensaver going away is not a lock.
  if (active) static_cast<DbusScreenLockCenter*>(self)->deliver_lock();
}

std::string take_error(GError* error) {
  std::string text = error && error->message ? error->message : "unknown D-Bus error";
  if (error) g_error_free(error);
  return text;
}

}  // namespace

DbusScreenLockCenter::DbusScreenLockCenter(std::string address)
    : address_(std::move(address)), loop_(std::make_unique<Loop>()) {
  loop_->context = g_main_context_new();
  loop_->loop = g_main_loop_new(loop_->context, FALSE);
  thread_ = std::thread([this] { run(); });
}

DbusScreenLockCenter::~DbusScreenLockCenter() {
  // An idle source rather than g_main_loop_quit: a quit that comes before the loop runs is lost.
  g_main_context_invoke(
      loop_->context,
      [](gpointer loop) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      loop_->loop);
  if (thread_.joinable()) thread_.join();
}

void DbusScreenLockCenter::add_observer(LockedCallback on_locked) {
  if (!on_locked) return;
  std::lock_guard lock(mu_);
  observers_.push_back(std::move(on_locked));
}

void DbusScreenLockCenter::deliver_lock() {
  std::vector<LockedCallback> observers;
  {
    std::lock_guard lock(mu_);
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
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, timeout, [&] { return settled_; });
  return listening_;
}

std::optional<std::string> DbusScreenLockCenter::error() const {
  std::lock_guard lock(mu_);
  return error_;
}

void DbusScreenLockCenter::run() {
  pthread_setname_np(pthread_self(), "screen-lock");
  g_main_context_push_thread_default(loop_->context);
  auto settle = [&](bool listening, std::optional<std::string> error) {
    {
      std::lock_guard lock(mu_);
      settled_ = true;
      listening_ = listening;
      error_ = std::move(error);
    }
    cv_.notify_all();
  };

  GError* error = nullptr;
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      address_.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (!connection) {
    settle(false, take_error(error));
    g_main_context_pop_thread_default(loop_->context);
    return;
  }
  std::vector<guint> subscriptions;
  for (const char* interface : kScreenSaverInterfaces) {
    subscriptions.push_back(g_dbus_connection_signal_subscribe(connection, nullptr, interface, "ActiveChanged",
                                                               nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                               on_active_changed, this, nullptr));
  }
  // The bus handles a connection's messages in order: once this answers, the match rules are in.
  GVariant* reply = g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "GetId", nullptr, G_VARIANT_TYPE("(s)"),
                                                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  if (reply) {
    g_variant_unref(reply);
    settle(true, std::nullopt);
  } else {
    settle(false, take_error(error));
  }

  g_main_loop_run(loop_->loop);

  for (guint id : subscriptions) g_dbus_connection_signal_unsubscribe(connection, id);
  g_object_unref(connection);
  // Drain what unsubscribing queued, so nothing refers to this center afterwards.
  while (g_main_context_iteration(loop_->context, FALSE)) {
  }
  g_main_context_pop_thread_default(loop_->context);
}

}  // namespace quarn::screenlock
