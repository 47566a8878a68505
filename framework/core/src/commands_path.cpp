// "plugin:path|...": the base folders (the user's folders as the desktop names them, the XDG base
// folders, the shell's own app data folder), and path arithmetic on texts (nothing touches files).
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "app_core.h"
#include "commands.h"
#include "quarn/base/paths.h"

namespace quarn::fw::detail {

namespace fs = std::filesystem;

namespace {

// The page's BaseDirectory numbers.
enum BaseDirectory : std::uint32_t {
  // The values count up from 1, so kCache is 2, kTemp is 12 and kTemplate is 23. They arrive from
  // the page as plain numbers, so a name added in the middle would shift the meaning of those
  // after it.
  kAudio = 1, kCache, kConfig, kData, kLocalData, kDocument, kDownload, kPicture, kPublic, kVideo, kResource,
  kTemp, kAppConfig, kAppData, kAppLocalData, kAppCache, kAppLog, kDesktop, kExecutable, kFont, kHome, kRuntime,
  kTemplate,
};

std::optional<fs::path> env_folder(const char* name) {
  const char* v = std::getenv(name);
  // The XDG rules ignore empty and relative values.
  if (!v || !*v || v[0] != '/') return std::nullopt;
  return fs::path(v);
}

// The home folder is needed just where a fallback is built from it, so a process without one still
// gets the folders that the environment or the desktop names.
Result<fs::path> home(const Paths& paths) {
  if (!paths.home) return fail("unknown path: no home folder");
  return *paths.home;
}

Result<fs::path> xdg(const Paths& paths, const char* name, const char* under_home) {
  // With XDG_CACHE_HOME set to "/var/c" the result is that folder; when it is unset or relative
  // and the home is /home/u, the result is /home/u/.cache.
  if (auto v = env_folder(name)) return *v;
  QUARN_TRY(auto h, home(paths));
  return h / under_home;
}

// The user's folder as the desktop names it; a folder it leaves unnamed takes the desktop's default
// name under the home folder.
Result<fs::path> user_folder(const App& app, const Paths& paths, UserFolder folder, const char* under_home) {
  if (auto named = app.user_folder(folder)) return *named;
  QUARN_TRY(auto h, home(paths));
  return h / under_home;
}

Result<fs::path> base_folder(const App& app, const Paths& paths, std::uint32_t directory,
                             const std::string& identifier) {
  switch (directory) {
    case kAudio: return user_folder(app, paths, UserFolder::kMusic, "Music");
    case kCache: return xdg(paths, "XDG_CACHE_HOME", ".cache");
    case kConfig: return xdg(paths, "XDG_CONFIG_HOME", ".config");
    // Both numbers give the same folder; there is no separate local and roaming data here.
    case kData:
    case kLocalData: return xdg(paths, "XDG_DATA_HOME", ".local/share");
    case kDocument: return user_folder(app, paths, UserFolder::kDocuments, "Documents");
    case kDownload: return user_folder(app, paths, UserFolder::kDownload, "Downloads");
    case kPicture: return user_folder(app, paths, UserFolder::kPictures, "Pictures");
    case kPublic: return user_folder(app, paths, UserFolder::kPublic, "Public");
    case kVideo: return user_folder(app, paths, UserFolder::kVideos, "Videos");
    case kDesktop: return user_folder(app, paths, UserFolder::kDesktop, "Desktop");
    case kTemplate: return user_folder(app, paths, UserFolder::kTemplates, "Templates");
    case kHome: return home(paths);
    case kExecutable: return xdg(paths, "XDG_BIN_HOME", ".local/bin");
    case kTemp: {
      if (auto t = env_folder("TMPDIR")) return *t;
      return fs::path("/tmp");
    }
    // The runtime folder has no fallback, unlike the temporary one above, so an unset or relative
    // value is reported as an error.
    case kRuntime: {
      if (auto r = env_folder("XDG_RUNTIME_DIR")) return *r;
      return fail("unknown path: XDG_RUNTIME_DIR is not set");
    }
    case kFont: {
      // Builds on the data folder, so a changed XDG_DATA_HOME moves the fonts along with it.
      QUARN_TRY(auto data, xdg(paths, "XDG_DATA_HOME", ".local/share"));
      return data / "fonts";
    }
    case kResource: {
      std::error_code ec;
      // On Linux this link points at the running executable, so the result does not depend on the
      // current folder or on how the program was started. The error_code form reports failure
      // without throwing.
      fs::path exe = fs::read_symlink("/proc/self/exe", ec);
      if (ec) return fail("unknown path: the program's folder cannot be read");
      return exe.parent_path();
    }
    case kAppConfig: {
      QUARN_TRY(auto base, xdg(paths, "XDG_CONFIG_HOME", ".config"));
      return base / identifier;
    }
    case kAppData:
    case kAppLocalData: {
      // The folder the shell keeps its own data in, so that a page and the shell agree on it.
      if (!paths.app_data) return fail("unknown path: no home folder");
      return *paths.app_data;
    }
    case kAppCache: {
      QUARN_TRY(auto base, xdg(paths, "XDG_CACHE_HOME", ".cache"));
      return base / identifier;
    }
    case kAppLog: {
      QUARN_TRY(auto base, xdg(paths, "XDG_DATA_HOME", ".local/share"));
      // Logs go under the data folder: with the home /home/u and no XDG_DATA_HOME this is
      // /home/u/.local/share, then the identifier, then "logs".
      return base / identifier / "logs";
    }
    default: return fail("unknown base directory " + std::to_string(directory));
  }
}

// "." for an empty result, as path texts never come back empty.
std::string text_of(const fs::path& p) {
  std::string s = p.string();
  return s.empty() ? "." : s;
}

// Trailing separators name the same folder: "a/b/" has the base name "b" and the parent "a".
fs::path without_trailing_separators(std::string s) {
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  // The loop stops at one character, so "/" remains the root and "///" is reduced to it.
  return fs::path(s);
}

// Reads the parts from the right and stops at the first absolute one, as those before it no longer
// matter: ["/a", "b", "/c", "d"] gives "/c/d". If none is absolute, the current folder goes in
// front.
Result<Json> resolve(const std::vector<std::string>& parts) {
  fs::path out;
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
    if (it->empty()) continue;
    out = fs::path(*it) / out;
    if (fs::path(*it).is_absolute()) break;
  }
  if (!out.is_absolute()) {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (ec) return fail("the current folder cannot be read: " + ec.message());
    out = cwd / out;
  }
  // Joining onto the empty starting path leaves a separator at the end, "d" becoming "d/", and
  // normalizing keeps it, so it is removed here. With no parts at all, this yields the current
  // folder.
  return Json(without_trailing_separators(out.lexically_normal().string()).string());
}

Result<Json> resolve_directory(const FamilyCall& t) {
  QUARN_TRY(auto directory, u32_arg(t.call, "directory"));
  QUARN_TRY(auto sub, optional_string_arg(t.call, "path"));
  // Without folders handed down, the environment is read at each call.
  Paths paths = t.core.paths ? *t.core.paths : Paths::from_environment();
  QUARN_TRY(auto base, base_folder(t.core.app(), paths, directory, t.core.info.identifier));
  fs::path out = base;
  // Appending an absolute path with /= would replace the base, so the root is dropped first:
  // "/x/y" is appended as "x/y".
  if (sub && !sub->empty()) out /= fs::path(*sub).relative_path();
  return Json(out.lexically_normal().string());
}

Result<Json> resolve_paths(const FamilyCall& t) {
  QUARN_TRY(auto parts, string_list_arg(t.call, "paths"));
  return resolve(parts);
}

// Joining never restarts at an absolute part: every part is appended as text.
Result<Json> join(const FamilyCall& t) {
  QUARN_TRY(auto parts, string_list_arg(t.call, "paths"));
  std::string joined;
  for (const auto& p : parts) {
    // Empty parts add no separator, so ["a", ""] gives "a" and not "a/". ["/a", "/b"] is joined as
    // "/a//b" and normalized to "/a/b".
    if (p.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += p;
  }
  return Json(text_of(fs::path(joined).lexically_normal()));
}

Result<Json> dirname(const FamilyCall& t) {
  QUARN_TRY(auto path, string_arg(t.call, "path"));
  fs::path p = without_trailing_separators(path);
  // The root, an empty text and a single name such as "a" are errors, while "/a" has the parent
  // "/".
  if (p.empty() || p == p.root_path() || !p.has_parent_path()) return fail("the path " + path + " has no parent folder");
  return Json(p.parent_path().string());
}

Result<Json> extname(const FamilyCall& t) {
  QUARN_TRY(auto path, string_arg(t.call, "path"));
  // The extension is the part from the last dot of the final name, so "b.tar.gz" gives "gz" once
  // the dot is cut off. A name like ".bashrc" counts as having none and fails.
  fs::path ext = without_trailing_separators(path).extension();
  if (ext.empty()) return fail("the path " + path + " has no extension");
  return Json(ext.string().substr(1));
}

Result<Json> basename(const FamilyCall& t) {
  QUARN_TRY(auto path, string_arg(t.call, "path"));
  QUARN_TRY(auto strip, optional_string_arg(t.call, "ext"));
  fs::path p = without_trailing_separators(path);
  std::string base = p.filename().string();
  if (base.empty() || base == "." || base == ".." || p == p.root_path()) return fail("the path " + path + " has no base name");
  // The suffix is compared as plain text, dot included: "photo.png" without ".png" is "photo", but
  // without "png" it is "photo.". A name equal to the suffix is kept whole, so the result does not
  // become empty.
  if (strip && !strip->empty() && base.size() > strip->size() && base.ends_with(*strip)) {
    base.resize(base.size() - strip->size());
  }
  return Json(base);
}

constexpr FamilyRow kPathRows[] = {
    {"resolve_directory", resolve_directory},
    {"resolve", resolve_paths},
    {"join", join},
    {"normalize",
     [](const FamilyCall& t) -> Result<Json> {
       QUARN_TRY(auto path, string_arg(t.call, "path"));
       // Works on the text alone, so "a/./b/../c" becomes "a/c" even if b is a symbolic link that
       // leads elsewhere.
       return Json(text_of(fs::path(path).lexically_normal()));
     }},
    {"dirname", dirname},
    {"extname", extname},
    {"basename", basename},
    {"is_absolute",
     [](const FamilyCall& t) -> Result<Json> {
       QUARN_TRY(auto path, string_arg(t.call, "path"));
       return Json(fs::path(path).is_absolute());
     }},
};

}  // namespace

const FamilyTable kPathFamily{kPathRows};

}  // namespace quarn::fw::detail
