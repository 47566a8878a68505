/*
 * Compiles a glob pattern into a flat list of tokens and matches whole strings against it, byte by
 * byte. Bad patterns are reported while compiling, so matching has just yes or no to give. A star
 * takes any run of characters, slashes included, and literals are compared exactly, so case
 * matters.
 */
#include "quarn/manifest/glob.h"

namespace quarn::manifest {

Result<GlobPattern> GlobPattern::compile(std::string_view text) {
  GlobPattern pattern;
  pattern.text_ = std::string(text);
  auto invalid = [&](std::string_view reason) {
    return fail("invalid glob pattern " + std::string(text) + ": " + std::string(reason));
  };
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    Token token{};
    if (c == '*') {
      // Consecutive stars behave as one.
      if (!pattern.tokens_.empty() && pattern.tokens_.back().kind == Token::Kind::kStar) continue;
      token.kind = Token::Kind::kStar;
    } else if (c == '?') {
      token.kind = Token::Kind::kAny;
    } else if (c == '[') {
      token.kind = Token::Kind::kClass;
      size_t j = i + 1;
      if (j < text.size() && (text[j] == '!' || text[j] == '^')) {
        token.negated = true;
        ++j;
      }
      // A "]" right after the opening (and negation) is a member, not the end.
      bool first = true;
      bool closed = false;
      while (j < text.size()) {
        const auto lo = static_cast<unsigned char>(text[j]);
        if (lo == ']' && !first) {
          closed = true;
          break;
        }
        first = false;
        // A hyphen makes a range only with a member on both sides: in [a-] the bracket closes the
        // class, and a and the hyphen are plain members.
        if (j + 2 < text.size() && text[j + 1] == '-' && text[j + 2] != ']') {
          const auto hi = static_cast<unsigned char>(text[j + 2]);
          if (hi < lo) return invalid("reversed range in class");
          token.ranges.emplace_back(lo, hi);
          j += 3;
        } else {
          token.ranges.emplace_back(lo, lo);
          ++j;
        }
      }
      if (!closed) return invalid("unclosed character class");
      // Leaves i on the closing bracket, which the loop's increment then steps over.
      i = j;
    } else {
      token.kind = Token::Kind::kLiteral;
      token.literal = c;
    }
    pattern.tokens_.push_back(std::move(token));
  }
  return pattern;
}

bool GlobPattern::token_matches(const Token& token, unsigned char c) const {
  switch (token.kind) {
    case Token::Kind::kLiteral:
      return static_cast<unsigned char>(token.literal) == c;
    case Token::Kind::kAny:
      return true;
    case Token::Kind::kClass: {
      bool in = false;
      for (const auto& [lo, hi] : token.ranges) {
        if (c >= lo && c <= hi) {
          in = true;
          break;
        }
      }
      // Negation flips the result: [!a-c] takes d and refuses b.
      return in != token.negated;
    }
    // matches() handles stars before it compares a token.
    case Token::Kind::kStar:
      break;
  }
  return false;
}

bool GlobPattern::matches(std::string_view text) const {
  // Greedy match with a single backtrack point: the last star seen. Linear in practice and never
  // exponential, whatever the pattern.
  size_t t = 0;
  size_t p = 0;
  size_t star_p = std::string_view::npos;
  size_t star_t = 0;
  while (t < text.size()) {
    if (p < tokens_.size() && tokens_[p].kind == Token::Kind::kStar) {
      star_p = p++;
      star_t = t;
    } else if (p < tokens_.size() && token_matches(tokens_[p], static_cast<unsigned char>(text[t]))) {
      ++p;
      ++t;
    } else if (star_p != std::string_view::npos) {
      // Goes back to just after the last star and lets it take one more character. For a*bc and
      // abbc the first try fails at index 2; the star then takes one b and the rest matches.
      p = star_p + 1;
      t = ++star_t;
    } else {
      return false;
    }
  }
  while (p < tokens_.size() && tokens_[p].kind == Token::Kind::kStar) ++p;
  // A token left over means the text ended too soon.
  return p == tokens_.size();
}

}  // namespace quarn::manifest
