#pragma once
// What the embedder needs to know about a page: the bodies of its inline scripts, whose hashes go
// into the page's content security policy.
#include <string>
#include <string_view>
#include <vector>

namespace quarn::embedder {

// The text of every <script> element without a src attribute, in document order, byte for byte as
// the browser hashes it (everything between the start tag's ">" and the next "</script"). Comments
// outside scripts are skipped. An unterminated element counts up to the end of the text.
std::vector<std::string> inline_scripts(std::string_view html);

// "'sha256-<standard base64 of the SHA-256 of the text>'", the policy's hash-source form.
std::string csp_hash(std::string_view script);

}  // namespace quarn::embedder
