#pragma once
// The content security policy as held (directive -> sources) and its rendering for one served page.
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>

namespace quarn::manifest {

using CspPolicy = std::map<std::string, std::string, std::less<>>;

// Renders "directive sources; directive sources" in directive byte order. "script-src" gains the
// script hashes and "'nonce-<nonce>'", "style-src" gains the nonce; a directive named in `exempt` is
// written exactly as held. A directive missing from the policy is not added (that would narrow what
// "default-src" allows).
std::string render_csp(const CspPolicy& policy, std::span<const std::string> exempt,
                       std::span<const std::string> script_hashes, std::string_view nonce);

// A fresh nonce: 16 random bytes in standard base64.
std::string make_csp_nonce();

}  // namespace quarn::manifest
