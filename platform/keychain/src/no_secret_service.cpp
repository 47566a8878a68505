#include "secret_service.h"

namespace quarn::keychain {

// Built without libsecret: there is no keychain to open.
std::shared_ptr<Keychain> open_secret_service_keychain() { return nullptr; }

}  // namespace quarn::keychain
