#pragma once
// Threads of this process as the system lists them, for tests that check a thread was joined: a
// joined thread is gone from the list, a detached one may linger after its owner says it ended.
#include <string>

namespace quarn::testing {

// How many of this process's threads carry the name (at most 15 characters, as the system keeps it).
int threads_named(const std::string& name);

}  // namespace quarn::testing
