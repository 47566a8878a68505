/*
 * Keeps one string per type in a map, with a single mutex taken by every method. Each call is
 * atomic, but clear_contents followed by set_string is two steps that another thread can come
 * between. Clearing and outside copies move the change count; set_string leaves it alone.
 */
#include "quarn/pasteboard/memory_pasteboard.h"

namespace quarn::pasteboard {

std::int64_t MemoryPasteboard::clear_contents() {
  std::lock_guard lock(mu_);
  contents_.clear();
  return ++change_count_;
}

bool MemoryPasteboard::set_string(std::string_view value, std::string_view type) {
  std::lock_guard lock(mu_);
  contents_[std::string(type)] = std::string(value);
  return true;
}

std::int64_t MemoryPasteboard::change_count() const {
  std::lock_guard lock(mu_);
  return change_count_;
}

void MemoryPasteboard::copy_from_elsewhere(std::string text) {
  std::lock_guard lock(mu_);
  // Drops every type, so a concealed marker set earlier does not survive the outside copy.
  contents_.clear();
  contents_[std::string(kStringType)] = std::move(text);
  ++change_count_;
}

std::optional<std::string> MemoryPasteboard::string_for(std::string_view type) const {
  std::lock_guard lock(mu_);
  auto it = contents_.find(type);
  if (it == contents_.end()) return std::nullopt;
  return it->second;
}

bool MemoryPasteboard::empty() const {
  std::lock_guard lock(mu_);
  return contents_.empty();
}

}  // namespace quarn::pasteboard
