#pragma once
// A front end of one page, mail/index.html, running one inline script that the content security
// policy admits by its hash: the page side of the WebKit benchmarks that drive our own backend.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quarn/base/base64url.h"
#include "quarn/embedder/html_scripts.h"
#include "quarn/manifest/asset_provider.h"

namespace quarn::bench {

class ScriptPage : public manifest::FrontEndAssets {
 public:
  explicit ScriptPage(const std::string& script)
      : page_("<!doctype html><html><body><script>" + script + "</script></body></html>"),
        hash_(embedder::csp_hash(script)) {}
  std::optional<Bytes> file(std::string_view path) const override {
    if (path != "/mail/index.html") return std::nullopt;
    return Bytes(page_.begin(), page_.end());
  }
  std::vector<std::string> paths() const override { return {"/mail/index.html"}; }
  std::span<const std::string_view> global_script_hashes() const override { return {}; }
  std::span<const std::string_view> page_script_hashes(std::string_view path) const override {
    if (path != "/mail/index.html") return {};
    return std::span<const std::string_view>(&hash_view_, 1);
  }

 private:
  std::string page_;
  std::string hash_;
  std::string_view hash_view_{hash_};
};

}  // namespace quarn::bench
