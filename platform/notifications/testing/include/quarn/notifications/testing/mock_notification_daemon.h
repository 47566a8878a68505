/*
 * Gives a test its own notification service and a second connection, peer_, to steer it from
 * outside the centre. start() brings up the bus, then the daemon, then peer_, and returns normally
 * only once the service name has an owner. After that mock_call is the single route to the daemon:
 * notify_calls uses it to read back what was shown, daemon_signal to have signals emitted. These
 * calls need a successful start() and block the calling thread until the reply or a timeout.
 */
#pragma once
// A private session bus running python3-dbusmock's notification daemon, for tests of the desktop
// notification centre: the daemon's Notify calls can be read back and its signals raised as a user's
// click or dismissal would raise them. Test-only.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quarn/testing/matchers.h"
#include "quarn/testing/private_bus.h"
#include "quarn/testing/python_peer.h"
#include "quarn/testing/subprocess.h"

namespace quarn::notifications::testing {

class MockNotificationDaemon {
 public:
  // Starts the bus and the daemon; a failure is reported as a fatal test failure (check
  // ::testing::Test::HasFatalFailure()).
  void start() {
    // A failed ASSERT returns only from start(), leaving the later members unset, so the caller
    // must check before going on.
    auto bus = quarn::testing::PrivateBus::start();
    ASSERT_THAT(bus, quarn::testing::IsOk());
    bus_.emplace(std::move(*bus));
    address_ = bus_->address();

    auto mock = quarn::testing::PythonPeer::dbusmock(*bus_, "notification_daemon");
    ASSERT_THAT(mock, quarn::testing::IsOk());
    mock_.emplace(std::move(*mock));

    peer_ = connect(address_);
    ASSERT_NE(peer_, nullptr);
    bool owned = false;
    // A started process has not necessarily claimed its name yet. Up to 200 tries with 50 ms
    // between them allow about 10 s, plus the time the calls themselves take.
    for (int i = 0; i < 200 && !owned; ++i) {
      GVariant* reply = g_dbus_connection_call_sync(peer_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                    "org.freedesktop.DBus", "NameHasOwner",
                                                    g_variant_new("(s)", "org.freedesktop.Notifications"),
                                                    G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 1000, nullptr,
                                                    nullptr);
      // A failed call gives no reply and counts as not owned yet, so it is simply tried again.
      if (reply) {
        gboolean has = FALSE;
        g_variant_get(reply, "(b)", &has);
        g_variant_unref(reply);
        owned = has;
      }
      if (!owned) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(owned) << "the mock notification daemon did not start";
  }
  // The mock and then the bus end with their members.
  ~MockNotificationDaemon() {
    // Runs before the members are destroyed, so the connection is released while the bus object
    // still exists.
    if (peer_) g_object_unref(peer_);
  }


  // Empty until start() has filled it; the reference itself stays valid for the life of this
  // object.
  const std::string& address() const { return address_; }

  // A floating args value is consumed by the call. The caller owns the reply and must unref it; on
  // an error or after 5 s it is null and a non-fatal test failure is recorded.
  GVariant* mock_call(const char* method, GVariant* args) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(peer_, "org.freedesktop.Notifications",
                                                  "/org/freedesktop/Notifications", "org.freedesktop.DBus.Mock",
                                                  method, args, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    EXPECT_NE(reply, nullptr) << (error ? error->message : "");
    if (error) g_error_free(error);
    return reply;
  }

  // The daemon's Notify calls: summary, body and the hint names, in order.
  struct NotifyCall {
    // The id of the notification to be replaced, 0 for a new one.
    std::uint32_t replaces;
    std::string summary;
    std::string body;
    std::vector<std::string> actions;
    std::vector<std::string> hints;
  };
  std::vector<NotifyCall> notify_calls() {
    std::vector<NotifyCall> out;
    // The reply holds an array with one entry per call; child 1 of an entry is the argument list,
    // each argument boxed in a variant. The list covers the calls recorded so far, not just those
    // since the last query.
    GVariant* reply = mock_call("GetMethodCalls", g_variant_new("(s)", "Notify"));
    if (!reply) return out;
    GVariant* calls = g_variant_get_child_value(reply, 0);
    for (gsize i = 0; i < g_variant_n_children(calls); ++i) {
      GVariant* call = g_variant_get_child_value(calls, i);
      GVariant* args = g_variant_get_child_value(call, 1);
      // Unboxes argument n and returns a reference the caller must unref. The value holds its own
      // reference, so the box can go first.
      auto arg = [&](gsize n) {
        GVariant* boxed = g_variant_get_child_value(args, n);
        GVariant* value = g_variant_get_variant(boxed);
        g_variant_unref(boxed);
        return value;
      };
      NotifyCall c;
      // The indices follow Notify's argument order: 1 is the replaced id, 3 the summary, 4 the
      // body, 5 the actions, 6 the hints.
      GVariant* v = arg(1);
      c.replaces = g_variant_get_uint32(v);
      g_variant_unref(v);
      v = arg(3);
      // The string is borrowed from the variant, so it is copied into c before the unref.
      c.summary = g_variant_get_string(v, nullptr);
      g_variant_unref(v);
      v = arg(4);
      c.body = g_variant_get_string(v, nullptr);
      g_variant_unref(v);
      v = arg(5);
      for (gsize k = 0; k < g_variant_n_children(v); ++k) {
        GVariant* s = g_variant_get_child_value(v, k);
        c.actions.push_back(g_variant_get_string(s, nullptr));
        g_variant_unref(s);
      }
      g_variant_unref(v);
      // Hints are key and value entries; only the keys are kept, so tests can check which hints
      // were sent but not their values.
      v = arg(6);
      for (gsize k = 0; k < g_variant_n_children(v); ++k) {
        GVariant* entry = g_variant_get_child_value(v, k);
        GVariant* key = g_variant_get_child_value(entry, 0);
        c.hints.push_back(g_variant_get_string(key, nullptr));
        g_variant_unref(key);
        g_variant_unref(entry);
      }
      g_variant_unref(v);
      out.push_back(std::move(c));
      g_variant_unref(args);
      g_variant_unref(call);
    }
    g_variant_unref(calls);
    g_variant_unref(reply);
    return out;
  }

  // The daemon emits one of its signals, as a user's click or dismissal would make it.
  void daemon_signal(const char* name, GVariant* args_tuple_of_variants) {
    // ActionInvoked carries an id and a string; any other name is sent as two unsigned integers.
    // The std::string makes this a comparison of text, not of pointers. The argument array is
    // consumed here.
    GVariant* r = mock_call("EmitSignal", g_variant_new("(sss@av)", "org.freedesktop.Notifications", name,
                                                        name == std::string("ActionInvoked") ? "us" : "uu",
                                                        args_tuple_of_variants));
    if (r) g_variant_unref(r);
  }
  static GVariant* action_args(std::uint32_t id, const char* action) {
    // An array needs elements of one type, so the id and the string are each boxed in a variant.
    // The result is floating and is meant to be passed straight to daemon_signal.
    GVariant* items[] = {g_variant_new_variant(g_variant_new_uint32(id)),
                         g_variant_new_variant(g_variant_new_string(action))};
    return g_variant_new_array(G_VARIANT_TYPE_VARIANT, items, 2);
  }
  static GVariant* closed_args(std::uint32_t id, std::uint32_t reason) {
    GVariant* items[] = {g_variant_new_variant(g_variant_new_uint32(id)),
                         g_variant_new_variant(g_variant_new_uint32(reason))};
    return g_variant_new_array(G_VARIANT_TYPE_VARIANT, items, 2);
  }


 private:
  // The message-bus flag makes the connection register with the bus, which it needs before it can
  // call services there. Errors are not kept: failure is a null result, which start() asserts on.
  static GDBusConnection* connect(const std::string& address) {
    return g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
  }

  // Members are destroyed in reverse order, so mock_ must stay below bus_ for the daemon to end
  // before its bus.
  std::optional<quarn::testing::PrivateBus> bus_;
  std::optional<quarn::testing::Subprocess> mock_;
  std::string address_;
  GDBusConnection* peer_ = nullptr;
};

}  // namespace quarn::notifications::testing
