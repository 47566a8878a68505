#pragma once
// The general pasteboard on the GTK clipboard (CLIPBOARD selection). Our contents are offered as the
// text targets (UTF8_STRING, STRING, TEXT, text/plain;charset=utf-8) and, for every other type set,
// that type as a target of its own: the concealed marker is such an extra target, with the
// "x-kde-passwordManagerHint" target ("secret") beside it, the marker Linux clipboard managers honour.
// The change count moves when we clear or set the contents and when another owner takes the
// clipboard. Main thread (GTK's) only; needs a display.
#include <map>
#include <memory>
#include <string>

#include "quarn/pasteboard/pasteboard.h"

namespace quarn::pasteboard {

inline constexpr std::string_view kPasswordManagerHint = "x-kde-passwordManagerHint";

class GtkPasteboard final : public Pasteboard {
 public:
  GtkPasteboard();
  ~GtkPasteboard() override;
  GtkPasteboard(const GtkPasteboard&) = delete;
  GtkPasteboard& operator=(const GtkPasteboard&) = delete;

  std::int64_t clear_contents() override;
  bool set_string(std::string_view value, std::string_view type) override;
  std::int64_t change_count() const override;

  struct State;

 private:
  State& ready() const;
  std::shared_ptr<State> state_;
};

}  // namespace quarn::pasteboard
