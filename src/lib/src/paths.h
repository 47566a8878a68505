#pragma once
// Path text helpers of the shell's own (private to src/lib).
#include <optional>
#include <string_view>

namespace quarn::shell::detail {

// The last named component, as a path library reads it: trailing separators and "." pieces are
// skipped; a path ending in ".." (or naming only the root or ".") has none.
inline std::optional<std::string_view> last_component(std::string_view path) {
  std::optional<std::string_view> last;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view piece = path.substr(start, end - start);
    if (!piece.empty() && piece != ".") last = piece;
    start = end + 1;
  }
  if (last && *last == "..") return std::nullopt;
  return last;
}

}  // namespace quarn::shell::detail
