#pragma once
// The close policy of the main and vault windows, and file drags over the main window turned into
// "quarn-drag" events for its page.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quarn/base/json.h"
#include "quarn/fw/window.h"

namespace quarn::shell {

inline constexpr const char* kDragEvent = "quarn-drag";
// Larger files are left out of a drag (inclusive limit).
inline constexpr std::uint64_t kMaxDroppedFileSize = 1024ull * 1024 * 1024;

// One accepted file of a drag.
struct DroppedFile {
  std::string path;  // as the drag delivered it (the system's bytes, not re-encoded)
  std::string name;  // last component, valid UTF-8
  std::uint64_t size = 0;
  bool operator==(const DroppedFile&) const = default;
};

// The record of a regular file (links followed) of at most kMaxDroppedFileSize bytes whose last
// component is valid UTF-8; nothing for anything else or when the metadata cannot be read.
std::optional<DroppedFile> describe_dropped_file(const std::filesystem::path& path);

// The accepted records, in the order of `paths`.
std::vector<DroppedFile> describe_dropped_files(std::span<const std::filesystem::path> paths);

// {"files": [{"name", "size"}...], "kind", "x", "y"}; a coordinate that is not finite is null. The
// paths stay out of the payload.
Json drag_event_payload(std::string_view kind, std::span<const DroppedFile> files, double x, double y);

// The window-event handler `run` installs. Main window: close requested with KeepRunning on hides it
// and drops the dock icon instead of closing; destroyed ends the application with 0; drags become
// "quarn-drag" for its page and a drop replaces Dropped. Vault window: a close only hides it. Runs on
// the main thread.
void handle_window_event(const fw::Window& window, fw::WindowEvent& event);

}  // namespace quarn::shell
