#pragma once
// The embedded front end as the application context holds it. The build-time embedder generates the
// real table; anything that serves pages reaches the files and script hashes only through this.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quarn/base/base64url.h"

namespace quarn::manifest {

class FrontEndAssets {
 public:
  virtual ~FrontEndAssets() = default;

  // Decompressed bytes of the file at an absolute path ("/mail/index.html"); none for an unknown path.
  // Paths match exactly: no percent-decoding, no normalisation.
  virtual std::optional<Bytes> file(std::string_view path) const = 0;
  // Every file path, in the table's order.
  virtual std::vector<std::string> paths() const = 0;
  // Hashes ("'sha256-...'") allowed on every page.
  virtual std::span<const std::string_view> global_script_hashes() const = 0;
  // Hashes of one page's own inline scripts; empty for a page without a list.
  virtual std::span<const std::string_view> page_script_hashes(std::string_view path) const = 0;

  // What a page's policy adds to "script-src": the global hashes, then the page's own.
  std::vector<std::string> script_hashes(std::string_view path) const {
    std::vector<std::string> out;
    for (auto hash : global_script_hashes()) out.emplace_back(hash);
    for (auto hash : page_script_hashes(path)) out.emplace_back(hash);
    return out;
  }
};

}  // namespace quarn::manifest
