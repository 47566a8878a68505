// The application's termination decision: quit requests answered now, later or not at all.
#include <gtest/gtest.h>

#include "quarn/fw/headless/headless.h"
#include "quarn/testing/matchers.h"

namespace quarn::fw {
namespace {

using quarn::testing::IsOk;

// An application that has started without an exit code and admits every command. make is static
// because it supplies h before the fixture itself is complete.
struct Fixture {
  headless::Headless h;
  Fixture() : h(make()) { EXPECT_FALSE(h.start().has_value()); }
  static headless::Headless make() {
    Builder b;
    b.access_check(allow_all_for_tests());
    return std::move(headless::Headless::create(b)).value();
  }
  // False means that no exit code appeared while the loop was pumped for up to 100 ms, which is
  // how the tests observe that a quit was refused or is held.
  bool exited() { return h.pump_until([&] { return h.exit_code().has_value(); }, std::chrono::milliseconds(100)); }
};

TEST(Termination, WithoutAHandlerAQuitExits) {
  Fixture f;
  ASSERT_THAT(f.h.app().request_quit(QuitOrigin::kUser), IsOk());
  EXPECT_TRUE(f.exited());
  EXPECT_EQ(f.h.exit_code(), 0);
}

TEST(Termination, TheHandlerDecidesAndAHeldQuitWaitsForItsAnswer) {
  Fixture f;
  std::vector<QuitOrigin> asked;
  TerminateReply next = TerminateReply::kCancel;
  // next is captured by reference, so assigning to it changes the answer to later requests without
  // installing another handler.
  f.h.app().set_termination_handler([&](QuitOrigin origin) {
    asked.push_back(origin);
    return next;
  });
  ASSERT_THAT(f.h.app().request_quit(QuitOrigin::kSystem), IsOk());
  EXPECT_FALSE(f.exited());  // cancelled
  ASSERT_THAT(f.h.app().reply_to_termination(true), IsOk());
  EXPECT_FALSE(f.exited());  // nothing was held: a stray answer does nothing

  next = TerminateReply::kLater;
  ASSERT_THAT(f.h.app().request_quit(QuitOrigin::kUser), IsOk());
  EXPECT_FALSE(f.exited());
  ASSERT_THAT(f.h.app().reply_to_termination(false), IsOk());  // a no drops the request
  EXPECT_FALSE(f.exited());
  ASSERT_THAT(f.h.app().reply_to_termination(true), IsOk());  // ... so a later yes finds nothing held
  EXPECT_FALSE(f.exited());

  ASSERT_THAT(f.h.app().request_quit(QuitOrigin::kUser), IsOk());
  ASSERT_THAT(f.h.app().reply_to_termination(true), IsOk());
  EXPECT_TRUE(f.exited());
  // Three requests gave three questions: the replies in between, whether yes or no, did not
  // consult the handler again.
  EXPECT_EQ(asked, (std::vector<QuitOrigin>{QuitOrigin::kSystem, QuitOrigin::kUser, QuitOrigin::kUser}));
}

TEST(Termination, AHandlerThatThrowsLetsTheQuitThrough) {
  Fixture f;
  // The return type is spelled out because a body that only throws would be deduced as void and
  // could not serve as the handler.
  f.h.app().set_termination_handler([](QuitOrigin) -> TerminateReply { throw std::runtime_error("broken"); });
  ASSERT_THAT(f.h.app().request_quit(QuitOrigin::kUser), IsOk());
  EXPECT_TRUE(f.exited());
}

}  // namespace
}  // namespace quarn::fw
