/*
 * Pins down the glob dialect that the permission tables rely on: which texts a compiled pattern
 * matches, which patterns fail to compile, and that many stars do not blow up the matching time.
 * Each test goes through GlobPattern::compile first and calls matches only on a pattern that
 * compiled.
 */
#include "quarn/manifest/glob.h"
#include "quarn/testing/matchers.h"

#include <gtest/gtest.h>

namespace quarn::manifest {
namespace {

using quarn::testing::IsOk;

struct GlobCase {
  const char* pattern;
  const char* text;
  bool matches;
};

TEST(GlobPattern, MatchesWholeTextCaseSensitively) {
  // A star may match nothing, so m*n takes "mn", and it also crosses slashes. A ] right after [ is
  // a member and not the end, so []] matches "]". The [^mv]ain row shows that ^ negates, because
  // as a plain member it would leave "main" matching.
  const GlobCase cases[] = {
      {"main", "main", true},
      {"main", "Main", false},
      {"main", "main2", false},
      {"main", "mai", false},
      {"main", "", false},
      {"", "", true},
      {"", "x", false},
      {"*", "", true},
      {"*", "anything/with/slashes", true},
      {"m*", "main", true},
      {"*n", "main", true},
      {"*n", "mainx", false},
      {"m*n", "mn", true},
      {"m*n", "m/a/i/n", true},
      {"a*b*c", "aXbYbZc", true},
      {"a*b*c", "aXbYbZ", false},
      {"**", "abc", true},
      {"?", "a", true},
      {"?", "", false},
      {"?", "ab", false},
      {"v?ult", "vault", true},
      {"*", ".hidden", true},
      {"?hidden", ".hidden", true},
      {"[mv]ain", "main", true},
      {"[mv]ain", "vain", true},
      {"[mv]ain", "pain", false},
      {"[!mv]ain", "pain", true},
      {"[^mv]ain", "main", false},
      {"[a-c]x", "bx", true},
      {"[a-c]x", "dx", false},
      {"[]]", "]", true},
      {"[*]", "*", true},
      {"[*]", "a", false},
      {"https://*", "https://example.com/a?b", true},
      {"https://*", "http://example.com", false},
      {"https://*", "HTTPS://example.com", false},
      {"mailto:*", "mailto:someone@example.com", true},
      {"mailto:*", " mailto:x", false},
  };
  for (const auto& c : cases) {
    auto pattern = GlobPattern::compile(c.pattern);
    // Fatal, because the next line dereferences the pattern.
    ASSERT_THAT(pattern, IsOk()) << c.pattern << ": " << pattern.error();
    EXPECT_EQ(pattern->matches(c.text), c.matches) << "pattern " << c.pattern << " text " << c.text;
  }
}

TEST(GlobPattern, RefusesMalformedClasses) {
  // In x[] the ] counts as a member, so the class is never closed.
  for (const char* bad : {"[abc", "[", "[!", "x[]", "[z-a]"}) {
    auto pattern = GlobPattern::compile(bad);
    ASSERT_THAT(pattern, ::testing::Not(IsOk())) << bad;
    // rfind with position 0 can only match at the start, so this is a prefix test; the reason
    // after the colon is left open.
    EXPECT_EQ(pattern.error().rfind(std::string("invalid glob pattern ") + bad + ": ", 0), 0u) << pattern.error();
  }
}

TEST(GlobPattern, ManyStarsStayFast) {
  // A naive backtracking matcher takes exponential time here.
  auto pattern = GlobPattern::compile("*a*a*a*a*a*a*a*a*a*a*a*a*b");
  ASSERT_THAT(pattern, IsOk());
  // The text has no b, so a backtracking matcher would try every way to share out the letters
  // before giving up. No time limit is set here, so a slow matcher shows as a hang.
  EXPECT_FALSE(pattern->matches(std::string(5000, 'a')));
  EXPECT_TRUE(pattern->matches(std::string(5000, 'a') + "b"));
}

}  // namespace
}  // namespace quarn::manifest
