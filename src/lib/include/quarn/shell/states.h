#pragma once
// The shell's managed states. register_shell_states registers all of them, for `run` and for every
// test harness alike; the framework hands them to handlers and commands by type (a missing one aborts),
// so each owns its locks.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "quarn/base/base64url.h"
#include "quarn/base/result.h"
#include "quarn/base/unique_fd.h"
#include "quarn/fw/builder.h"
#include "quarn/launch_services/launch_services.h"

namespace quarn::shell {

struct ShellEnvironment;

// Whether closing the main window only hides it (on) or ends the application (off).
struct KeepRunning {
  explicit KeepRunning(bool value) : on(value) {}
  KeepRunning(KeepRunning&& other) noexcept : on(other.on.load()) {}
  std::atomic<bool> on;
};

// The paths of the accepted files of the last drop on the main window, in drop order, with links
// resolved at the drop (dropped_file opens them without following a final link).
struct Dropped {
  Dropped() = default;
  // Registration moves the value in before anyone can hold the lock.
  Dropped(Dropped&& other) noexcept : paths(std::move(other.paths)) {}
  std::mutex mu;
  std::vector<std::string> paths;
};

// The launch-services facility main chose (null: none), for the "mailto" handler commands and the
// windows' outside links.
struct SystemLauncher {
  std::shared_ptr<launch_services::LaunchServices> services;
};

inline constexpr std::size_t kExportBufferSize = 1024 * 1024;

// One export being written: the file, a write buffer in front of it, the file's path and the path the
// user chose, which the finished file replaces (the same path when the export writes it directly).
class OpenExport {
 public:
  OpenExport(UniqueFd fd, std::filesystem::path path, std::optional<std::filesystem::path> target = std::nullopt);

  const std::filesystem::path& path() const { return path_; }
  const std::filesystem::path& target() const { return target_; }
  Bytes& buffer() { return buffer_; }
  // The first write error: the file is incomplete and must never be kept as finished.
  const std::optional<std::string>& failure() const { return failure_; }
  void mark_failed(const std::string& error) {
    if (!failure_) failure_ = error;
  }
  int fd() const { return fd_.get(); }

  // Writes the buffered bytes to the file; interrupted writes are retried, a write that takes no
  // bytes is an error. What was written leaves the buffer, even on failure.
  Status flush();
  void close() { fd_.reset(); }

 private:
  UniqueFd fd_;
  std::filesystem::path path_;
  std::filesystem::path target_;
  Bytes buffer_;
  std::optional<std::string> failure_;
};

// The open exports by id, under one lock, and the id counter (outside the lock).
struct Exports {
  Exports() = default;
  Exports(Exports&& other) noexcept : table(std::move(other.table)), last_id(other.last_id.load()) {}
  std::mutex mu;
  std::map<std::uint32_t, OpenExport> table;
  std::atomic<std::uint32_t> last_id{0};
};

// Empties the table under its lock, then flushes, closes and deletes every export it held (errors
// ignored, each export handled). Called at exit and before a new export opens.
void close_all_exports(Exports& exports);

// Manages every state the shell's commands and handlers read: KeepRunning (on), Dropped, Exports,
// SystemLauncher (env.services.launch_services), autofill::Autofill and the environment's Paths.
void register_shell_states(fw::Builder& builder, const ShellEnvironment& env);

}  // namespace quarn::shell
