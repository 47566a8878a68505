// The D-Bus center against a private bus daemon; the test plays the screensaver.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include <gio/gio.h>

#include "quarn/dbus/connection.h"
#include "quarn/glib/holders.h"
#include "quarn/screenlock/dbus_screen_lock.h"
#include "quarn/testing/matchers.h"
#include "quarn/testing/private_bus.h"

namespace quarn::screenlock {
namespace {

using namespace std::chrono_literals;

// Each test on a bus daemon of its own.
class PrivateBus : public ::testing::Test {
 protected:
  void SetUp() override {
    auto bus = quarn::testing::PrivateBus::start();
    ASSERT_THAT(bus, quarn::testing::IsOk());
    bus_.emplace(std::move(*bus));
    address_ = bus_->address();
  }

  // Sends ActiveChanged(active) as `interface` from `path`, from a client registered with the bus as
  // a real screensaver is.
  void emit(const std::string& interface, const std::string& path, bool active) {
    auto peer = dbus::connect_to_bus(address_);
    ASSERT_THAT(peer, quarn::testing::IsOk());
    glib::GErrorSlot error;
    const bool sent = g_dbus_connection_emit_signal(peer->get(), nullptr, path.c_str(), interface.c_str(),
                                                    "ActiveChanged", g_variant_new("(b)", active), error.out());
    const bool flushed = sent && g_dbus_connection_flush_sync(peer->get(), nullptr, error.out());
    ASSERT_TRUE(sent && flushed) << error.text("");
  }

  std::optional<quarn::testing::PrivateBus> bus_;
  std::string address_;
};

struct Counter {
  std::mutex mu;
  std::condition_variable cv;
  int locks = 0;
  void add() {
    {
      std::lock_guard lock(mu);
      ++locks;
    }
    cv.notify_all();
  }
  bool wait_for(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return locks >= n; });
  }
  int value() {
    std::lock_guard lock(mu);
    return locks;
  }
};

TEST_F(PrivateBus, EachLockReachesEveryObserverOnce) {
  DbusScreenLockCenter center(address_);
  Counter first, second;
  center.add_observer([&] { first.add(); });
  center.add_observer([&] { second.add(); });
  ASSERT_TRUE(center.wait_until_listening(10s)) << center.error().value_or("");

  emit("org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver", true);
  ASSERT_TRUE(first.wait_for(1));
  ASSERT_TRUE(second.wait_for(1));

  // The screensaver going away is no lock; another desktop's interface and path are followed too.
  emit("org.freedesktop.ScreenSaver", "/ScreenSaver", false);
  emit("org.example.Other", "/org/freedesktop/ScreenSaver", true);
  emit("org.gnome.ScreenSaver", "/org/gnome/ScreenSaver", true);
  ASSERT_TRUE(first.wait_for(2));
  ASSERT_TRUE(second.wait_for(2));
  // Signals arrive in order: the gnome lock came after the two ignored ones, so none slipped in.
  EXPECT_EQ(first.value(), 2);
  EXPECT_EQ(second.value(), 2);
}

TEST_F(PrivateBus, AnUnreachableBusLeavesASilentCenter) {
  DbusScreenLockCenter center("unix:path=/nonexistent/quarn-test-bus");
  EXPECT_FALSE(center.wait_until_listening(10s));
  EXPECT_TRUE(center.error().has_value());
}

}  // namespace
}  // namespace quarn::screenlock
