#pragma once
// A pasteboard in memory; copy_from_elsewhere() plays another program taking the clipboard.
#include <map>
#include <mutex>
#include <optional>

#include "quarn/pasteboard/pasteboard.h"

namespace quarn::pasteboard {

class MemoryPasteboard final : public Pasteboard {
 public:
  std::int64_t clear_contents() override;
  bool set_string(std::string_view value, std::string_view type) override;
  std::int64_t change_count() const override;

  // Another program copies a plain text.
  void copy_from_elsewhere(std::string text);
  std::optional<std::string> string_for(std::string_view type) const;
  bool empty() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string, std::less<>> contents_;
  std::int64_t change_count_ = 0;
};

}  // namespace quarn::pasteboard
