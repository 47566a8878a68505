#pragma once
// A bundle on disk. There is no bundle loader here, so a bundle is a folder whose Info.plist values are
// kept as a JSON object in "Contents/Info.json" (keys and values as the Info.plist would hold them).
// Which folder is the running program's bundle is the program's choice (see load_main_bundle).
#include <filesystem>
#include <memory>

#include "quarn/base/result.h"
#include "quarn/bundle/bundle.h"

namespace quarn::bundle {

inline constexpr std::string_view kInfoFileName = "Contents/Info.json";

class DirectoryBundle final : public BundleInfo {
 public:
  // Reads path/Contents/Info.json once. A missing file gives a bundle without values; an unreadable
  // file, anything but a regular file (never waited on), or one that is not a JSON object, is an error
  // ("bundle info <file>: <reason>").
  static Result<std::shared_ptr<DirectoryBundle>> load(const std::filesystem::path& path);

  std::string bundle_path() const override { return path_; }
  std::optional<Json> info_value(std::string_view key) const override;

 private:
  DirectoryBundle(std::string path, Json info) : path_(std::move(path)), info_(std::move(info)) {}
  std::string path_;
  Json info_;  // always an object
};

// The running program's bundle: the folder `configured` when given and not empty, otherwise the folder
// of the program's executable, as for a bare executable outside any bundle.
Result<std::shared_ptr<DirectoryBundle>> load_main_bundle(const std::optional<std::filesystem::path>& configured);

}  // namespace quarn::bundle
