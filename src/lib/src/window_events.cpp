/*
 * Handles events of the main and vault windows. For the main window it decides whether a close
 * goes ahead or just hides the window, and passes file drags on to the page as JSON events.
 * Dropped files are checked first, and their full paths stay in the shared Dropped state while the
 * page is told names and sizes. handle_window_event is the entry and picks the handling by window
 * label.
 */
#include "quarn/shell/window_events.h"

#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "paths.h"
#include "quarn/base/utf8.h"
#include "quarn/fw/app.h"
#include "quarn/shell/run.h"
#include "quarn/shell/setup.h"
#include "quarn/shell/states.h"

namespace quarn::shell {
namespace {

constexpr std::string_view kVaultLabel = "vault";

// What Dropped keeps of an accepted file: the file the path named at the drop, links resolved, so that
// dropped_file can refuse a link put in its place later. The path as given when it cannot be resolved
// (the read then fails on its own).
std::string dropped_path(const std::string& path) {
  std::error_code error;
  auto resolved = std::filesystem::canonical(path, error);
  return error ? path : resolved.native();
}

// JSON has no infinity or NaN, so such a value is sent as null.
Json coordinate(double value) { return std::isfinite(value) ? Json(value) : Json(nullptr); }

void emit_drag(const fw::Window& window, std::string_view kind, std::span<const DroppedFile> files, double x,
               double y) {
  Json payload = drag_event_payload(kind, files, x, y);
  (void)window.app().emit_to_text(kMainWindowLabel, kDragEvent, to_compact_json(payload), window.label());
}

// The drag position in logical points; a factor that cannot be read counts as 1.
std::pair<double, double> logical_position(const fw::Window& window, const fw::PhysicalPoint& at) {
  double factor = 1.0;
  if (auto read = window.scale_factor()) factor = *read;
  // A physical x of 300 at a scale factor of 2 becomes 150.
  return {at.x / factor, at.y / factor};
}

void on_main_window_event(const fw::Window& window, fw::WindowEvent& event) {
  using Kind = fw::WindowEvent::Kind;
  const fw::App app = window.app();
  switch (event.kind) {
    case Kind::kCloseRequested:
      // With KeepRunning off the close goes ahead; otherwise the app stays alive with its window
      // hidden and no dock icon.
      if (!app.state<KeepRunning>().on.load()) return;
      event.prevent_close();
      (void)window.hide();
      set_dock_presence(app, false);
      return;
    case Kind::kDestroyed:
      if (!app.exit(0)) {
        // The loop is gone and will deliver no Exit: remove the partial exports here, since nothing
        // else will before the process ends.
        if (auto exports = app.try_state<Exports>()) close_all_exports(*exports);
        // _Exit does not flush stdio buffers, so they are written out here.
        std::fflush(nullptr);
        std::_Exit(0);
      }
      return;
    case Kind::kDragEnter: {
      // Entering only describes the files to the page; Dropped is filled on the drop itself.
      auto files = describe_dropped_files(event.paths);
      auto [x, y] = logical_position(window, event.position);
      emit_drag(window, "enter", files, x, y);
      return;
    }
    case Kind::kDragOver: {
      auto [x, y] = logical_position(window, event.position);
      emit_drag(window, "over", {}, x, y);
      return;
    }
    case Kind::kDragDrop: {
      auto files = describe_dropped_files(event.paths);
      std::vector<std::string> paths;
      paths.reserve(files.size());
      for (const auto& file : files) paths.push_back(dropped_path(file.path));
      {
        auto& dropped = app.state<Dropped>();
        std::lock_guard lock(dropped.mu);
        // Stored before the event goes out, so the paths are in place when the page hears of the
        // drop. The list is replaced, not extended, and entry i matches file i of the event; a
        // drop without accepted files empties it.
        dropped.paths = std::move(paths);
      }
      auto [x, y] = logical_position(window, event.position);
      emit_drag(window, "drop", files, x, y);
      return;
    }
    case Kind::kDragLeave:
      emit_drag(window, "leave", {}, 0, 0);
      return;
    default:
      return;
  }
}

}  // namespace

std::optional<DroppedFile> describe_dropped_file(const std::filesystem::path& path) {
  const std::string& text = path.native();
  struct stat info {};
  // stat() follows links, so a link to a regular file is accepted with the target's size, under
  // the link's own name.
  if (::stat(text.c_str(), &info) != 0) return std::nullopt;
  auto name = detail::last_component(text);
  // The name goes into JSON text, which has to be valid UTF-8.
  if (!name || !is_valid_utf8(*name)) return std::nullopt;
  if (!S_ISREG(info.st_mode) || info.st_size < 0) return std::nullopt;
  const auto size = static_cast<std::uint64_t>(info.st_size);
  if (size > kMaxDroppedFileSize) return std::nullopt;
  return DroppedFile{text, std::string(*name), size};
}

std::vector<DroppedFile> describe_dropped_files(std::span<const std::filesystem::path> paths) {
  std::vector<DroppedFile> files;
  for (const auto& path : paths) {
    if (auto file = describe_dropped_file(path)) files.push_back(std::move(*file));
  }
  return files;
}

Json drag_event_payload(std::string_view kind, std::span<const DroppedFile> files, double x, double y) {
  Json list = Json::array();
  for (const auto& file : files) list.push_back(Json{{"name", file.name}, {"size", file.size}});
  return Json{{"files", std::move(list)}, {"kind", std::string(kind)}, {"x", coordinate(x)}, {"y", coordinate(y)}};
}

void handle_window_event(const fw::Window& window, fw::WindowEvent& event) {
  if (window.label() == kMainWindowLabel) {
    on_main_window_event(window, event);
  } else if (window.label() == kVaultLabel && event.kind == fw::WindowEvent::Kind::kCloseRequested) {
    // Unlike the main window, this one is hidden whatever KeepRunning says.
    event.prevent_close();
    (void)window.hide();
  }
}

}  // namespace quarn::shell
