#pragma once
// Case folding for protocol text (header names, media types, file extensions): ASCII letters only,
// whatever the process locale, so a name never matches differently after GTK sets the locale.
#include <string>
#include <string_view>

namespace quarn {

inline std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace quarn
