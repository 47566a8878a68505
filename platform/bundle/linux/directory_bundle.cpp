/*
 * Reads a bundle's info file once into a JSON object and answers lookups from it. load_main_bundle
 * picks the folder, either the configured one or the one holding the running executable, and hands
 * it to load, which reports failures as text naming the file.
 */
#include "quarn/bundle/directory_bundle.h"

#include <unistd.h>

#include <cerrno>

#include "quarn/base/files.h"

namespace quarn::bundle {

Result<std::shared_ptr<DirectoryBundle>> DirectoryBundle::load(const std::filesystem::path& path) {
  const std::filesystem::path file = path / kInfoFileName;
  const std::string prefix = "bundle info " + file.string() + ": ";
  // Stays an empty object when there is no info file, so loading succeeds and lookups give none.
  Json info = Json::object();
  std::error_code ec;
  // A missing file gives false with ec clear; false with ec set means the check itself failed,
  // which is reported below.
  if (std::filesystem::exists(file, ec)) {
    // Never waits on a FIFO or device put in the file's place; a link to a file is fine.
    auto fd = open_regular_file(file, FollowLinks::kYes);
    if (!fd) return fail(prefix + fd.error());
    std::string text;
    char buffer[4096];
    for (;;) {
      ssize_t n = ::read(fd->get(), buffer, sizeof buffer);
      // A signal can interrupt the read before any data arrives, so it is tried again.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(prefix + os_error_text(errno));
      if (n == 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
    }
    auto parsed = parse_json(text);
    if (!parsed) return fail(prefix + parsed.error());
    if (!parsed->is_object()) return fail(prefix + "not a JSON object");
    info = std::move(*parsed);
  } else if (ec) {
    return fail(prefix + ec.message());
  }
  // The path is kept as given: a trailing slash would hide the extension.
  std::string text = path.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return std::shared_ptr<DirectoryBundle>(new DirectoryBundle(std::move(text), std::move(info)));
}

std::optional<Json> DirectoryBundle::info_value(std::string_view key) const {
  auto it = info_.find(key);
  if (it == info_.end()) return std::nullopt;
  return *it;
}

Result<std::shared_ptr<DirectoryBundle>> load_main_bundle(const std::optional<std::filesystem::path>& configured) {
  // An empty path counts as not configured.
  if (configured && !configured->empty()) return DirectoryBundle::load(*configured);
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail("bundle path: " + ec.message());
  return DirectoryBundle::load(exe.parent_path());
}

}  // namespace quarn::bundle
