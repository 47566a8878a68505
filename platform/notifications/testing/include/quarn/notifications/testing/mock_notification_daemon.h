#pragma once
// A private session bus running python3-dbusmock's notification daemon, for tests of the desktop
// notification centre: the daemon's Notify calls can be read back and its signals raised as a user's
// click or dismissal would raise them. Test-only.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace quarn::notifications::testing {

class MockNotificationDaemon {
 public:
  // Starts the bus and the daemon; a failure is reported as a fatal test failure (check
  // ::testing::Test::HasFatalFailure()).
  void start() {
    FILE* out = ::popen("dbus-daemon --session --fork --print-address=1 --print-pid=1", "r");
    ASSERT_NE(out, nullptr);
    char line[512];
    if (std::fgets(line, sizeof line, out)) address_ = line;
    if (std::fgets(line, sizeof line, out)) bus_pid_ = std::atoi(line);
    ::pclose(out);
    while (!address_.empty() && (address_.back() == '\n' || address_.back() == '\r')) address_.pop_back();
    ASSERT_FALSE(address_.empty()) << "dbus-daemon gave no address";

    std::string env_var = "DBUS_SESSION_BUS_ADDRESS=" + address_;
    std::vector<char*> env;
    for (char** e = environ; *e; ++e) {
      if (std::string_view(*e).rfind("DBUS_SESSION_BUS_ADDRESS=", 0) != 0) env.push_back(*e);
    }
    env.push_back(env_var.data());
    env.push_back(nullptr);
    const char* argv[] = {"/usr/bin/python3", "-m", "dbusmock", "-l", "/dev/null", "-t", "notification_daemon", nullptr};
    ASSERT_EQ(::posix_spawn(&mock_pid_, argv[0], nullptr, nullptr, const_cast<char**>(argv), env.data()), 0);

    peer_ = connect(address_);
    ASSERT_NE(peer_, nullptr);
    bool owned = false;
    for (int i = 0; i < 200 && !owned; ++i) {
      GVariant* reply = g_dbus_connection_call_sync(peer_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                    "org.freedesktop.DBus", "NameHasOwner",
                                                    g_variant_new("(s)", "org.freedesktop.Notifications"),
                                                    G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 1000, nullptr,
                                                    nullptr);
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
  ~MockNotificationDaemon() {
    if (peer_) g_object_unref(peer_);
    if (mock_pid_ > 0) {
      ::kill(mock_pid_, SIGTERM);
      ::waitpid(mock_pid_, nullptr, 0);
    }
    if (bus_pid_ > 0) ::kill(bus_pid_, SIGTERM);
  }


  const std::string& address() const { return address_; }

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
    std::uint32_t replaces;
    std::string summary;
    std::string body;
    std::vector<std::string> actions;
    std::vector<std::string> hints;
  };
  std::vector<NotifyCall> notify_calls() {
    std::vector<NotifyCall> out;
    GVariant* reply = mock_call("GetMethodCalls", g_variant_new("(s)", "Notify"));
    if (!reply) return out;
    GVariant* calls = g_variant_get_child_value(reply, 0);
    for (gsize i = 0; i < g_variant_n_children(calls); ++i) {
      GVariant* call = g_variant_get_child_value(calls, i);
      GVariant* args = g_variant_get_child_value(call, 1);
      auto arg = [&](gsize n) {
        GVariant* boxed = g_variant_get_child_value(args, n);
        GVariant* value = g_variant_get_variant(boxed);
        g_variant_unref(boxed);
        return value;
      };
      NotifyCall c;
      GVariant* v = arg(1);
      c.replaces = g_variant_get_uint32(v);
      g_variant_unref(v);
      v = arg(3);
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
    GVariant* r = mock_call("EmitSignal", g_variant_new("(sss@av)", "org.freedesktop.Notifications", name,
                                                        name == std::string("ActionInvoked") ? "us" : "uu",
                                                        args_tuple_of_variants));
    if (r) g_variant_unref(r);
  }
  static GVariant* action_args(std::uint32_t id, const char* action) {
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
  static GDBusConnection* connect(const std::string& address) {
    return g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
  }

  std::string address_;
  pid_t bus_pid_ = 0;
  pid_t mock_pid_ = 0;
  GDBusConnection* peer_ = nullptr;
};

}  // namespace quarn::notifications::testing
