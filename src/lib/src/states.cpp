/*
 * Writes buffered export data to its file, deletes exports that are still open, and registers the
 * shared state objects that shell code later fetches from the app by type.
 */
#include "quarn/shell/states.h"

#include "quarn/autofill/server.h"
#include "quarn/base/files.h"
#include "quarn/base/paths.h"
#include "quarn/shell/run.h"

namespace quarn::shell {

OpenExport::OpenExport(UniqueFd fd, std::filesystem::path path, std::optional<std::filesystem::path> target)
    : fd_(std::move(fd)), path_(std::move(path)), target_(target ? std::move(*target) : path_) {
  buffer_.reserve(kExportBufferSize);
}

Status OpenExport::flush() {
  if (buffer_.empty()) return {};
  if (!fd_) return fail("export file is closed");
  std::size_t done = 0;
  Status status = write_all_fd(
      fd_.get(), std::string_view(reinterpret_cast<const char*>(buffer_.data()), buffer_.size()), system_file_ops(),
      &done);
  // Only the bytes that write_all_fd counted in done are dropped, so after a partial write the
  // rest stays buffered for the next flush.
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(done));
  return status;
}

void close_all_exports(Exports& exports) {
  std::map<std::uint32_t, OpenExport> taken;
  {
    std::lock_guard lock(exports.mu);
    // Swapping the table out keeps the lock short: flushing, closing and deleting run without it,
    // and a second call finds an empty table.
    taken.swap(exports.table);
  }
  for (auto& [id, entry] : taken) {
    (void)entry.flush();
    entry.close();
    std::error_code ignored;
    std::filesystem::remove(entry.path(), ignored);
  }
}

void register_shell_states(fw::Builder& builder, const ShellEnvironment& env) {
  builder.manage(KeepRunning(true));
  builder.manage(Dropped());
  builder.manage(Exports());
  builder.manage(SystemLauncher{env.services.launch_services});
  builder.manage(autofill::Autofill());
  builder.manage(Paths(env.paths));
}

}  // namespace quarn::shell
