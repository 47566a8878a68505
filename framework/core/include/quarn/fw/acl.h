#pragma once
// The access check that every page call passes after its invoke key and before any handler.
// The application supplies the real check (the window grants); the framework only asks it.
#include <memory>
#include <string>
#include <string_view>

#include "quarn/base/result.h"

namespace quarn::fw {

class AccessCheck {
 public:
  virtual ~AccessCheck() = default;
  // command: the full command key, a plain name ("open_vault") or "plugin:NAME|cmd".
  // window_label: the label of the window whose web view made the call (never taken from the page).
  // local: the call comes from a top-level document of the application's own origin.
  // Success admits the call; a refusal's text is the call's answer, normally acl_refusal_text(command).
  // Called on the main thread; implementations must not block and must not throw.
  virtual Status check(std::string_view command, std::string_view window_label, bool local) const = 0;
};

// "Command {command} not allowed by ACL".
std::string acl_refusal_text(std::string_view command);

// Refuses every call with acl_refusal_text; the default when the builder was given no check.
std::shared_ptr<const AccessCheck> deny_all();

}  // namespace quarn::fw
