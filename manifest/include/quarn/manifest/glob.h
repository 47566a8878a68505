#pragma once
// Glob patterns for window, webview and URL matching: `*` any run of characters (including "/"), `?` one
// character, `[...]` a class (ranges, leading "!" or "^" negates). The whole text must match; comparison
// is byte-wise and case-sensitive; a leading "." is not special.
#include <string>
#include <string_view>
#include <vector>

#include "quarn/base/result.h"

namespace quarn::manifest {

class GlobPattern {
 public:
  // Fails with "invalid glob pattern {text}: {reason}" on an unclosed or empty class.
  static Result<GlobPattern> compile(std::string_view text);

  bool matches(std::string_view text) const;
  const std::string& text() const { return text_; }

 private:
  struct Token {
    enum class Kind { kLiteral, kAny, kStar, kClass } kind;
    char literal = 0;
    bool negated = false;
    std::vector<std::pair<unsigned char, unsigned char>> ranges;  // inclusive
  };
  bool token_matches(const Token& token, unsigned char c) const;

  std::string text_;
  std::vector<Token> tokens_;
};

}  // namespace quarn::manifest
