#pragma once
// Matchers for results: ASSERT_THAT(r, IsOk()) prints the error of a failed result, where
// ASSERT_THAT(r, IsOk()) prints only "false".
#include <gmock/gmock.h>

#include <ostream>
#include <string>
#include <type_traits>
#include "quarn/testing/matchers.h"

namespace quarn::testing {

namespace detail {
// Writes through the listener, which drops what it is given when nobody reads the explanation.
template <class E>
void describe_error(const E& error, ::testing::MatchResultListener* listener) {
  if constexpr (requires(std::ostream& os) { os << error; }) {
    *listener << error;
  } else if constexpr (requires(std::ostream& os) { os << error.message; }) {
    *listener << error.message;
  } else if constexpr (std::is_enum_v<E>) {
    *listener << "error kind " << static_cast<long long>(error);
  } else {
    *listener << "an error";
  }
}
}  // namespace detail

MATCHER(IsOk, negation ? "is an error" : "is a success") {
  if (arg.ok()) return true;
  *result_listener << "the error is \"";
  detail::describe_error(arg.error(), result_listener);
  *result_listener << "\"";
  return false;
}

// An error result whose text (or typed error) matches `inner`.
MATCHER_P(IsError, inner, "is an error that " + ::testing::DescribeMatcher<std::string>(inner, negation)) {
  if (arg.ok()) {
    *result_listener << "it is a success";
    return false;
  }
  return ::testing::ExplainMatchResult(inner, arg.error(), result_listener);
}

// A child program's run (Result<Subprocess::Outcome>) that started and exited with 0; otherwise
// prints why it could not start or how it ended, with its standard error.
MATCHER(Succeeded, negation ? "did not run to a clean exit" : "ran to a clean exit") {
  if (!arg.ok()) {
    *result_listener << "it did not start: " << arg.error();
    return false;
  }
  if (arg->succeeded()) return true;
  *result_listener << "it ended with " << arg->describe();
  return false;
}

}  // namespace quarn::testing
