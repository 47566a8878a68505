#include "directory_bundle.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "quarn/base/files.h"

namespace quarn::bundle {

Result<std::shared_ptr<DirectoryBundle>> DirectoryBundle::load(const std::filesystem::path& path) {
  const std::filesystem::path file = path / kInfoFileName;
  Json info = Json::object();
  std::error_code ec;
  if (std::filesystem::exists(file, ec)) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return fail("bundle info " + file.string() + ": " + os_error_text(errno));
    std::ostringstream text;
    text << in.rdbuf();
    auto parsed = parse_json(text.str());
    if (!parsed) return fail("bundle info " + file.string() + ": " + parsed.error());
    if (!parsed->is_object()) return fail("bundle info " + file.string() + ": not a JSON object");
    info = std::move(*parsed);
  } else if (ec) {
    return fail("bundle info " + file.string() + ": " + ec.message());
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

Result<std::shared_ptr<DirectoryBundle>> load_main_bundle() {
  const char* configured = std::getenv(kBundlePathVariable);
  if (configured != nullptr && *configured != '\0') return DirectoryBundle::load(configured);
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail("bundle path: " + ec.message());
  return DirectoryBundle::load(exe.parent_path());
}

}  // namespace quarn::bundle
