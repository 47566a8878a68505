#pragma once
// Result<T>: a value or an error text. Errors cross every module boundary as results; the texts are
// the ones the pages and peers see, so they are compared byte for byte in tests.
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

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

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

  const std::string& error() const { return std::get<1>(v_).message; }
  Error take_error() && { return std::get<1>(std::move(v_)); }

  T value_or(T fallback) const& { return ok() ? value() : std::move(fallback); }

 private:
  void check() const {
    if (!ok()) throw BadResultAccess(std::get<1>(v_).message);
  }
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)), ok_(false) {}  // NOLINT

  static Result success() { return Result(); }
  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  const std::string& error() const { return error_.message; }
  Error take_error() && { return std::move(error_); }

 private:
  Error error_;
  bool ok_ = true;
};

using Status = Result<void>;

// The text of the exception being handled (call only inside a catch block): what() of a standard
// exception, "unknown exception" otherwise.
std::string current_exception_text();

}  // namespace quarn

// Early return on failure, for functions that return a Result or Status:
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
