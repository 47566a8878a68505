/*
 * Renders a policy map as one header value, adding script hashes and the nonce to the script and
 * style directives unless these are exempt. A directive missing from the map isn't created, so
 * hashes need a script-src entry to appear.
 */
#include "quarn/manifest/csp.h"

#include <algorithm>

#include "quarn/base/crypto.h"

namespace quarn::manifest {

std::string render_csp(const CspPolicy& policy, std::span<const std::string> exempt,
                       std::span<const std::string> script_hashes, std::string_view nonce) {
  const auto is_exempt = [&](std::string_view name) {
    return std::find(exempt.begin(), exempt.end(), name) != exempt.end();
  };
  // With nonce abc and no hashes, "script-src 'self'" becomes "script-src 'self' 'nonce-abc'".
  const std::string nonce_source = "'nonce-" + std::string(nonce) + "'";
  std::string out;
  for (const auto& [name, sources] : policy) {
    std::string value = sources;
    const auto append = [&](std::string_view source) {
      if (!value.empty()) value += ' ';
      value += source;
    };
    if (!is_exempt(name)) {
      if (name == "script-src") {
        for (const auto& hash : script_hashes) append(hash);
        if (!nonce.empty()) append(nonce_source);
      } else if (name == "style-src" && !nonce.empty()) {
        append(nonce_source);
      }
    }
    if (!out.empty()) out += "; ";
    out += name;
    // A directive without sources is written as its bare name.
    if (!value.empty()) {
      out += ' ';
      out += value;
    }
  }
  return out;
}

std::string make_csp_nonce() { return base64_encode(random_bytes(16)); }

}  // namespace quarn::manifest
