#include "quarn/fw/gtk/single_instance.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>

namespace quarn::fw::gtk {
namespace {

std::string unique_name(std::string_view what) {
  return "quarn-test-" + std::string(what) + "-" + std::to_string(::getpid());
}

bool pump_until(const std::function<bool()>& done) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done() && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(nullptr, FALSE);
  return done();
}

TEST(SingleInstanceTest, SecondStartAsksTheFirstToReopen) {
  std::string name = unique_name("reopen");
  auto first = SingleInstance::acquire(name);
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE((*first)->primary());
  int reopened = 0;
  (*first)->watch([&] { ++reopened; });

  auto second = SingleInstance::acquire(name);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ((*second)->role(), SingleInstance::Role::Secondary);
  ASSERT_TRUE(pump_until([&] { return reopened == 1; }));

  auto third = SingleInstance::acquire(name);
  ASSERT_TRUE(third);
  EXPECT_FALSE((*third)->primary());
  ASSERT_TRUE(pump_until([&] { return reopened == 2; }));
}

TEST(SingleInstanceTest, NameIsFreeAgainOnceTheHolderIsGone) {
  std::string name = unique_name("release");
  {
    auto first = SingleInstance::acquire(name);
    ASSERT_TRUE(first);
    ASSERT_TRUE((*first)->primary());
  }
  auto next = SingleInstance::acquire(name);
  ASSERT_TRUE(next);
  EXPECT_TRUE((*next)->primary());
  EXPECT_FALSE(SingleInstance::acquire(""));
}

}  // namespace
}  // namespace quarn::fw::gtk
