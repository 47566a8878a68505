#pragma once
// The general pasteboard (the clipboard): typed string contents and a change count that moves on
// every change of the contents, ours or another program's. Called on the main thread.
#include <cstdint>
#include <string>
#include <string_view>

namespace quarn::pasteboard {

// The plain text type, and the marker that asks clipboard managers not to record the contents.
inline constexpr std::string_view kStringType = "public.utf8-plain-text";
inline constexpr std::string_view kConcealedType = "org.nspasteboard.ConcealedType";

class Pasteboard {
 public:
  virtual ~Pasteboard() = default;
  // Empties the pasteboard and takes ownership of it; moves the change count. Answers the new count.
  virtual std::int64_t clear_contents() = 0;
  // Adds `value` under `type` to the contents since the last clear_contents. False when refused.
  virtual bool set_string(std::string_view value, std::string_view type) = 0;
  virtual std::int64_t change_count() const = 0;
};

}  // namespace quarn::pasteboard
