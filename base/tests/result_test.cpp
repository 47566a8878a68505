/*
 * Checks how failures travel through Result and Status, how exceptions become text, and how
 * NoDestructor and ModuleSlot hold their values. Small helper functions chain the early return
 * macros, first with text errors and then with an enum as the error type, and the tests look at
 * what arrives at the outer caller. Reading the value of a failed result must throw
 * BadResultAccess.
 */
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "quarn/base/module_slot.h"
#include "quarn/base/no_destructor.h"
#include "quarn/base/result.h"
#include "quarn/testing/matchers.h"

namespace quarn {
namespace {

using quarn::testing::IsOk;

Result<int> parse_digit(char c) {
  if (c < '0' || c > '9') return fail(std::string("not a digit: ") + c);
  return c - '0';
}

Status check_even(int n) {
  if (n % 2 != 0) return fail("odd");
  return {};
}

// Sums two digits, then insists on an even sum; every failure returns early with its own text.
Result<int> even_sum(char a, char b, int* steps) {
  // The macro declares x in this scope or returns the error. steps counts the stages passed: for
  // '4' and '3' both digits parse, so it stands at 2 when the sum 7 fails with "odd".
  QUARN_TRY(const int x, parse_digit(a));
  ++*steps;
  QUARN_TRY(int y, parse_digit(b));
  ++*steps;
  QUARN_TRY_STATUS(check_even(x + y));
  ++*steps;
  return x + y;
}

TEST(ResultTest, EarlyReturnMacros) {
  struct Case {
    char a, b;
    int steps;
    const char* error;  // nullptr: the sum comes back
  };
  const Case cases[] = {
      {'4', '2', 3, nullptr},
      {'x', '2', 0, "not a digit: x"},
      {'4', '?', 1, "not a digit: ?"},
      {'4', '3', 2, "odd"},
  };
  for (const auto& c : cases) {
    int steps = 0;
    auto r = even_sum(c.a, c.b, &steps);
    EXPECT_EQ(steps, c.steps) << c.a << c.b;
    if (c.error == nullptr) {
      ASSERT_THAT(r, IsOk());
      EXPECT_EQ(*r, (c.a - '0') + (c.b - '0'));
    } else {
      ASSERT_THAT(r, ::testing::Not(IsOk()));
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST(ResultTest, MoveOnlyValuesPassThroughTry) {
  auto make = [](bool ok) -> Result<std::unique_ptr<int>> {
    if (!ok) return fail("none");
    return std::make_unique<int>(7);
  };
  auto use = [&](bool ok) -> Result<int> {
    // A unique_ptr cannot be copied, so this compiles only if the macro moves the value out of the
    // result.
    QUARN_TRY(auto p, make(ok));
    return *p;
  };
  EXPECT_EQ(use(true).value(), 7);
  EXPECT_EQ(use(false).error(), "none");
}

TEST(ResultTest, ValueOfAnErrorThrowsWithTheErrorText) {
  Result<int> r = fail("disk on fire");
  EXPECT_THAT(r, ::testing::Not(IsOk()));
  EXPECT_EQ(r.value_or(5), 5);
  try {
    (void)r.value();
    FAIL() << "value() of an error returned";
  } catch (const BadResultAccess& e) {
    EXPECT_EQ(std::string(e.what()), "value of an error result: disk on fire");
  }
  // The operators check as value() does, and -> does so on a const result too.
  EXPECT_THROW((void)*r, BadResultAccess);
  const Result<std::string> text = fail("gone");
  EXPECT_THROW((void)text->size(), BadResultAccess);
  Result<int> good = 3;
  EXPECT_EQ(good.value(), 3);
  EXPECT_EQ(good.value_or(5), 3);
}

TEST(ResultTest, CurrentExceptionText) {
  auto text_of = [](auto thrower) {
    try {
      thrower();
    } catch (...) {
      // Has to run inside the handler, while the exception is still the current one. The int 42 is
      // no std::exception and carries no text, so it gets the fixed wording.
      return current_exception_text();
    }
    return std::string("nothing thrown");
  };
  EXPECT_EQ(text_of([] { throw std::runtime_error("boom"); }), "boom");
  EXPECT_EQ(text_of([] { throw BadResultAccess("x"); }), "value of an error result: x");
  EXPECT_EQ(text_of([] { throw 42; }), "unknown exception");
}

// A typed error: callers branch on the kind, and an early return keeps it.
enum class Kind { kNone, kLocked, kMissing };

// Both kinds of return convert by themselves: a Kind becomes the error, an int the value. A scoped
// enum does not turn into an int, so the two cannot be confused.
Result<int, Kind> find_locked(int n) {
  if (n < 0) return Kind::kMissing;
  if (n == 0) return Kind::kLocked;
  return n;
}

Result<void, Kind> check_positive(int n) {
  // The value type changes from int to void on the way out, but the Kind stays: for 0 the caller
  // sees kLocked.
  QUARN_TRY(int found, find_locked(n));
  (void)found;
  return {};
}

TEST(ResultTest, TypedErrorsKeepTheirKindThroughEarlyReturns) {
  struct Case {
    int n;
    bool ok;
    Kind kind;
  };
  // The kNone of the good case only fills the field and is not compared.
  for (const auto& c : {Case{3, true, Kind::kNone}, Case{0, false, Kind::kLocked}, Case{-1, false, Kind::kMissing}}) {
    auto r = check_positive(c.n);
    EXPECT_EQ(r.ok(), c.ok) << c.n;
    if (!c.ok) {
      EXPECT_EQ(r.error(), c.kind) << c.n;
      // Taking the error moves it out of r, so this comes after the other checks.
      EXPECT_EQ(std::move(r).take_error(), c.kind) << c.n;
    }
  }
  // Reading the value of a typed error throws too; an error with a text names it.
  EXPECT_THROW((void)find_locked(0).value(), BadResultAccess);
  // An error type of the caller's own, whose message member must show up in the exception text.
  struct Failure {
    Kind kind;
    std::string message;
  };
  Result<int, Failure> failed = Failure{Kind::kLocked, "the keychain is locked"};
  try {
    (void)failed.value();
    ADD_FAILURE() << "no throw";
  } catch (const BadResultAccess& e) {
    EXPECT_NE(std::string(e.what()).find("the keychain is locked"), std::string::npos);
  }
  EXPECT_EQ(failed.error().kind, Kind::kLocked);
}

TEST(NoDestructorTest, TheValueIsBuiltOnceAndNeverDestroyed) {
  // Static because a local class cannot use an automatic variable of the function around it.
  static int destroyed = 0;
  struct Counted {
    explicit Counted(int v) : value(v) {}
    ~Counted() { ++destroyed; }
    int value;
  };
  {
    NoDestructor<Counted> holder(7);
    EXPECT_EQ(holder->value, 7);
    holder.get().value = 8;
    EXPECT_EQ((*holder).value, 8);
  }
  // The holder has left its scope, yet the destructor of Counted has not run.
  EXPECT_EQ(destroyed, 0);
}

TEST(ModuleSlotTest, ExchangeGivesBackWhatItReplaces) {
  ModuleSlot<int> slot;
  EXPECT_EQ(slot.get(), nullptr);
  auto first = std::make_shared<int>(1);
  EXPECT_EQ(slot.exchange(first), nullptr);
  // Comparing shared pointers compares addresses, so the slot must hand out the same object, not
  // an equal copy.
  EXPECT_EQ(slot.get(), first);
  auto second = std::make_shared<int>(2);
  EXPECT_EQ(slot.exchange(second), first);
  EXPECT_EQ(*slot.get(), 2);
  // Exchanging with null empties the slot and passes the last value back to the caller.
  EXPECT_EQ(slot.exchange(nullptr), second);
  EXPECT_EQ(slot.get(), nullptr);
}

}  // namespace
}  // namespace quarn
