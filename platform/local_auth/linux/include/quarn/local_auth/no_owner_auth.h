#pragma once
// Local authentication on Linux: no biometry and no device-owner authentication. Every policy answers
// that it cannot be evaluated, and a prompt fails at once with the same error; no prompt ever
// succeeds.
#include <memory>

#include "quarn/local_auth/local_auth.h"

namespace quarn::local_auth {

std::shared_ptr<LocalAuthentication> linux_local_authentication();

// What the Linux backend answers for a policy.
AuthError linux_refusal(Policy policy);

}  // namespace quarn::local_auth
