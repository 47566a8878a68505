#pragma once
#include <memory>

#include "quarn/keychain/keychain.h"

namespace quarn::keychain {

// The Secret Service backend, or null when no Secret Service answers (or none was built in).
std::shared_ptr<Keychain> open_secret_service_keychain();

}  // namespace quarn::keychain
