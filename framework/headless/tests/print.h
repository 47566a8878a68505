/*
 * Gtest finds this overload through the namespace of InvokeResponse, so a failed comparison shows
 * readable text; bytes print only their count, as in bytes[3].
 */
#pragma once
// Readable gtest output for answers.
#include <ostream>

#include "quarn/fw/invoke.h"

namespace quarn::fw {

inline void PrintTo(const InvokeResponse& r, std::ostream* os) {
  switch (r.kind) {
    case InvokeResponse::Kind::kJson: *os << "json " << r.text; break;
    case InvokeResponse::Kind::kError: *os << "error \"" << r.text << "\""; break;
    case InvokeResponse::Kind::kBytes: *os << "bytes[" << r.bytes.size() << "]"; break;
  }
}

}  // namespace quarn::fw
