#pragma once
// Result<T, E>: a value or an error, by default an error text. Errors cross every module boundary as
// results; the texts are the ones the pages and peers see, so they are compared byte for byte in
// tests. A typed error (E) serves callers that branch on the kind of failure.
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace quarn {

struct Error {
  std::string message;
  bool operator==(const Error&) const = default;
};

// Named constructor for the error side: `return quarn::fail("invalid account");`
inline Error fail(std::string message) { return Error{std::move(message)}; }

class BadResultAccess : public std::logic_error {
 public:
  explicit BadResultAccess(const std::string& error) : std::logic_error("value of an error result: " + error) {}
};

// The error side of a result. Error (a text) by default; a module whose callers branch on the kind of
// failure gives its own type (an enum, or a kind with its text). error() reads the text of an Error
// and the whole value of any other type.
template <class E>
decltype(auto) error_view(const E& error) {
  if constexpr (std::is_same_v<E, Error>) {
    return (error.message);
  } else {
    return (error);
  }
}

template <class T, class E = Error>
class [[nodiscard]] Result {
  static_assert(!std::is_same_v<std::remove_cv_t<T>, E>, "a result's value and error need distinct types");

 public:
  using value_type = T;
  using error_type = E;

  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(E error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // Reading the value of an error is a programming fault: it throws BadResultAccess naming the error.
  T& value() & { return check(), std::get<0>(v_); }
  const T& value() const& { return check(), std::get<0>(v_); }
  T&& value() && { return check(), std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  decltype(auto) error() const { return error_view(std::get<1>(v_)); }
  E take_error() && { return std::get<1>(std::move(v_)); }

  T value_or(T fallback) const& { return ok() ? value() : std::move(fallback); }

 private:
  void check() const {
    if (!ok()) throw BadResultAccess(describe(std::get<1>(v_)));
  }
  static std::string describe(const E& error) {
    if constexpr (std::is_same_v<E, Error>) {
      return error.message;
    } else if constexpr (requires { std::string(error.message); }) {
      return std::string(error.message);
    } else {
      return "a typed error";
    }
  }
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Result() = default;
  Result(E error) : error_(std::move(error)), ok_(false) {}  // NOLINT

  static Result success() { return Result(); }
  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  decltype(auto) error() const { return error_view(error_); }
  E take_error() && { return std::move(error_); }

 private:
  E error_{};
  bool ok_ = true;
};

using Status = Result<void>;

// The text of the exception being handled (call only inside a catch block): what() of a standard
// exception, "unknown exception" otherwise.
std::string current_exception_text();

}  // namespace quarn

// Early return on failure, for functions that return a Result or Status (of any error type; the
// error converts to the caller's):
//   QUARN_TRY(auto fd, open_thing(path));   // declares fd from the value, or returns the error
//   QUARN_TRY_STATUS(write_thing(fd));       // returns the error of a failed Status
#define QUARN_TRY_CONCAT_INNER(a, b) a##b
#define QUARN_TRY_CONCAT(a, b) QUARN_TRY_CONCAT_INNER(a, b)
#define QUARN_TRY_IMPL(tmp, decl, expr)        \
  auto tmp = (expr);                           \
  if (!tmp.ok()) return std::move(tmp).take_error(); \
  decl = std::move(tmp).value()
#define QUARN_TRY(decl, expr) QUARN_TRY_IMPL(QUARN_TRY_CONCAT(quarn_try_, __LINE__), decl, expr)
#define QUARN_TRY_STATUS(expr)                         \
  do {                                                 \
    if (auto quarn_try_status = (expr); !quarn_try_status.ok()) \
      return std::move(quarn_try_status).take_error(); \
  } while (false)
