#pragma once
// Keychain items kept by the freedesktop Secret Service (libsecret), one secret per item, with the
// item's identity in its attributes.
#include <memory>
#include <string>

#include "quarn/base/result.h"
#include "quarn/keychain/keychain.h"

namespace quarn::keychain {

// Opens a connection of its own to the Secret Service on the session bus and a session with it; the
// keychain keeps that connection. Fails ("secret service: <reason>") when no Secret Service answers.
// Calls block the calling thread for the D-Bus round trips; the keychain may be used from any thread.
Result<std::shared_ptr<Keychain>> open_secret_service_keychain();

// A keychain that opens the Secret Service on its first call (so that a program pays for the bus only
// when it uses the keychain) and, when none answers then, stays one the program may not use: every
// call answers kMissingEntitlement, as unavailable_keychain() does.
std::shared_ptr<Keychain> secret_service_keychain_on_first_use();

}  // namespace quarn::keychain
