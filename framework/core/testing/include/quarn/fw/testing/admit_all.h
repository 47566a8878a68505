#pragma once
// An access check that admits every call, for tests and benchmarks that exercise dispatch without a
// grant table. Test-only target (quarn::fw_testing): the program never links it, so an App built
// there without its real check keeps refusing everything.
#include <memory>

#include "quarn/fw/acl.h"

namespace quarn::fw {

std::shared_ptr<const AccessCheck> allow_all_for_tests();

}  // namespace quarn::fw
