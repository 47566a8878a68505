#pragma once
// Keychain items kept by the freedesktop Secret Service (libsecret), one secret per item, with the
// item's identity in its attributes.
#include <memory>
#include <optional>
#include <string>

#include "quarn/base/result.h"
#include "quarn/keychain/keychain.h"

namespace quarn::keychain {

// Opens a service object of its own on the process's session bus connection and a session with the
// Secret Service; the keychain keeps it. Fails ("secret service: <reason>") when there is no session
// bus (quarn::dbus::session_bus_address; none is ever launched for the keychain) or no Secret Service answers. Calls block the calling thread for the D-Bus
// round trips; the keychain may be used from any thread.
//
// The keychain never asks the service to unlock anything or to make a collection, which would prompt:
// where it could only store or reach an item that way (no default collection, a locked one), calls
// answer kMissingEntitlement, as the system does for a program without keychain access, and callers
// keep their secrets elsewhere. Items the service does not show (a keyring that hides locked items)
// are not found.
Result<std::shared_ptr<Keychain>> open_secret_service_keychain();

// A keychain that opens the Secret Service on its first call (so that a program pays for the bus only
// when it uses the keychain) and, when none answers then, stays one the program may not use: every
// call answers kMissingEntitlement, as unavailable_keychain() does.
std::shared_ptr<Keychain> secret_service_keychain_on_first_use();

}  // namespace quarn::keychain
