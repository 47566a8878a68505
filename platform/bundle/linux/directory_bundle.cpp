#include "quarn/bundle/directory_bundle.h"

#include "quarn/base/files.h"

namespace quarn::bundle {

Result<std::shared_ptr<DirectoryBundle>> DirectoryBundle::load(const std::filesystem::path& path) {
  const std::filesystem::path file = path / kInfoFileName;
  const std::string prefix = "bundle info " + file.string() + ": ";
  Json info = Json::object();
  auto contents = read_whole_file(file, FollowLinks::kYes);
  if (!contents) return fail(prefix + contents.error());
  if (*contents) {
    auto parsed = parse_json(**contents);
    if (!parsed) return fail(prefix + parsed.error());
    if (!parsed->is_object()) return fail(prefix + "not a JSON object");
    info = std::move(*parsed);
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
  if (configured && !configured->empty()) return DirectoryBundle::load(*configured);
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail("bundle path: " + ec.message());
  return DirectoryBundle::load(exe.parent_path());
}

}  // namespace quarn::bundle
