/*
 * Serves three fixed pages from memory, so code that needs a front end can be tested without real
 * assets. The constructor fills both maps and the overrides only look things up in them; an
 * unknown path gives nullopt or an empty span.
 */
#pragma once
// A small front end in memory, standing in for the embedder's generated table.
#include <map>
#include <string>
#include <vector>

#include "quarn/manifest/assets.h"

namespace quarn::manifest::testing {

class FixtureAssets : public FrontEndAssets {
 public:
  FixtureAssets() {
    files_["/mail/index.html"] = "<!doctype html><script>boot()</script>";
    files_["/vault/index.html"] = "<!doctype html>";
    files_["/404.html"] = "not found";
    // The other two pages get no entry, so file finds them while page_script_hashes gives an empty
    // span.
    pages_["/mail/index.html"] = {"'sha256-mailPageHash='"};
  }

  std::optional<Bytes> file(std::string_view path) const override {
    const auto it = files_.find(std::string(path));
    if (it == files_.end()) return std::nullopt;
    return Bytes(it->second.begin(), it->second.end());
  }
  std::vector<std::string> paths() const override {
    std::vector<std::string> out;
    // Paths come out in the map's key order, so /404.html is first.
    for (const auto& [path, body] : files_) out.push_back(path);
    return out;
  }
  std::span<const std::string_view> global_script_hashes() const override { return kGlobal; }
  std::span<const std::string_view> page_script_hashes(std::string_view path) const override {
    const auto it = pages_.find(std::string(path));
    if (it == pages_.end()) return {};
    // The span points into the vector held in pages_, so it must not outlive this object.
    return it->second;
  }

 private:
  static constexpr std::string_view kGlobal[] = {"'sha256-globalOne='", "'sha256-globalTwo='"};
  std::map<std::string, std::string> files_;
  std::map<std::string, std::vector<std::string_view>> pages_;
};

}  // namespace quarn::manifest::testing
