#pragma once
// A fresh private folder under the system's temporary folder, removed with everything in it.
#include <filesystem>
#include <string>

namespace quarn::testing {

class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "quarn-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& child) const { return path_ / child; }

 private:
  std::filesystem::path path_;
};

}  // namespace quarn::testing
