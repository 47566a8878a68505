#pragma once
#include <span>
#include <string_view>

namespace quarn::autofill {

enum class ProgramMode { kApplication, kHostRelay };

// True for an argument a browser passes when it starts us as its native messaging host: a Chromium
// extension origin, a Firefox extension origin, or the suite's Firefox extension identifier.
bool selects_host_relay(std::string_view arg);

// args[0] is the program path and is never looked at; arguments are compared as bytes.
ProgramMode choose_program_mode(std::span<const std::string_view> args);

}  // namespace quarn::autofill
