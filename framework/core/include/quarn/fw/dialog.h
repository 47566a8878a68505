#pragma once
// The file-save dialog.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "quarn/base/result.h"

namespace quarn::fw {

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot
};

struct SaveDialogOptions {
  std::optional<std::string> parent_label;  // the window it belongs to
  std::string title;
  std::string file_name;
  std::vector<FileFilter> filters;
  std::optional<std::filesystem::path> directory;  // starting folder
};

// The chosen path, none when the user cancelled, or the dialog's error.
using SaveDialogResult = Result<std::optional<std::filesystem::path>>;
using SaveDialogCallback = std::function<void(SaveDialogResult)>;

}  // namespace quarn::fw
