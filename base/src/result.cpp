/*
 * Gets the text of the exception being handled by rethrowing it, so it must be called while a
 * catch block is active: a bare throw with no exception in flight ends in std::terminate.
 */
#include "quarn/base/result.h"

#include <exception>

namespace quarn {

std::string current_exception_text() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace quarn
