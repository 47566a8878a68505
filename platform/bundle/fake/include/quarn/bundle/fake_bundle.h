/*
 * Keeps a bundle path and info values in memory, where setters can change them between lookups. No
 * lock guards them, so a change must not overlap a read on another thread.
 */
#pragma once
// Bundle information set by the test.
#include <map>
#include <string>

#include "quarn/bundle/bundle.h"

namespace quarn::bundle {

class FakeBundle final : public BundleInfo {
 public:
  FakeBundle() = default;
  explicit FakeBundle(std::string path) : path_(std::move(path)) {}

  std::string bundle_path() const override { return path_; }
  std::optional<Json> info_value(std::string_view key) const override;

  void set_path(std::string path) { path_ = std::move(path); }
  void set_info(std::string key, Json value) { info_[std::move(key)] = std::move(value); }
  void remove_info(const std::string& key) { info_.erase(key); }

 private:
  std::string path_ = "/Applications/quarnhaven.app";
  // The transparent comparison lets find take a string_view directly.
  std::map<std::string, Json, std::less<>> info_;
};

}  // namespace quarn::bundle
