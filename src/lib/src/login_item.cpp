/*
 * Turns opening at login on or off by writing or deleting two files: a property list under the
 * home folder and a desktop autostart entry. No separate flag is kept, so whether the property
 * list exists on disk is the answer to the query. The command functions at the end take the
 * folders from the app's state and pass them to the plain functions above, which work on their
 * arguments, the environment and the file system. When turning on, the property list is written
 * first and the autostart entry follows if a configuration folder is known.
 */
#include "quarn/shell/login_item.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "quarn/base/files.h"
#include "quarn/base/utf8.h"
#include "quarn/fw/app.h"

namespace quarn::shell {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNotInstalled = "not running as an installed app";

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

// The search resumes after the inserted text, so a replacement that contains the searched text, as
// "&amp;" contains "&", is not replaced again. `from` must not be empty: an empty string matches
// at every position and the loop would not end.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  std::size_t at = 0;
  while ((at = text.find(from, at)) != std::string::npos) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
  return text;
}

// Created or truncated, mode 0666 before the file-creation mask. Anything but a regular file at the
// name (a link, a FIFO, a device) is refused without blocking: "not a regular file".
Status write_text(const fs::path& path, std::string_view text) {
  QUARN_TRY(auto fd, open_own_file(path, O_WRONLY | O_CREAT | O_TRUNC, 0666));
  return write_all_fd(fd.get(), text);
}

// A missing file counts as success, so turning the login item off twice gives no error.
Status remove_if_present(const fs::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(os_error_text(errno));
  return {};
}

}  // namespace

std::optional<fs::path> login_item_path(const Paths& paths) {
  if (!paths.home_variable) return std::nullopt;
  return *paths.home_variable / "Library" / "LaunchAgents" / (std::string(kLoginItemLabel) + ".plist");
}

// An XDG_CONFIG_HOME that is unset, empty or relative is ignored in favour of ".config" in the
// home folder. Without a home as well there is no path, and callers skip the entry.
std::optional<fs::path> autostart_entry_path(std::string_view identifier, const Paths& paths) {
  std::optional<fs::path> config;
  if (auto xdg = env_text("XDG_CONFIG_HOME"); xdg && fs::path(*xdg).is_absolute()) {
    config = fs::path(*xdg);
  } else if (paths.home_variable) {
    config = *paths.home_variable / ".config";
  }
  if (!config) return std::nullopt;
  return *config / "autostart" / (std::string(identifier) + ".desktop");
}

// The ampersand has to go first: escaping "<" to "&lt;" before it would turn the result into
// "&amp;lt;".
std::string login_item_plist(std::string_view text) {
  std::string out = replace_all(std::string(text), "&", "&amp;");
  out = replace_all(std::move(out), "<", "&lt;");
  return replace_all(std::move(out), ">", "&gt;");
}

// Program and argument are separate array elements, so a space in the path needs no quoting; XML
// escaping is enough.
std::string login_item_file_text(std::string_view identifier, std::string_view executable) {
  std::string text;
  text += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  text += "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";
  text += "<plist version=\"1.0\">\n";
  text += "<dict>\n";
  text += "\t<key>Label</key>\n";
  text += "\t<string>" + std::string(kLoginItemLabel) + "</string>\n";
  text += "\t<key>AssociatedBundleIdentifiers</key>\n";
  text += "\t<array>\n";
  text += "\t\t<string>" + login_item_plist(identifier) + "</string>\n";
  text += "\t</array>\n";
  text += "\t<key>ProgramArguments</key>\n";
  text += "\t<array>\n";
  text += "\t\t<string>" + login_item_plist(executable) + "</string>\n";
  text += "\t\t<string>" + std::string(kBackgroundArgument) + "</string>\n";
  text += "\t</array>\n";
  text += "\t<key>RunAtLoad</key>\n";
  text += "\t<true/>\n";
  text += "\t<key>ProcessType</key>\n";
  text += "\t<string>Interactive</string>\n";
  text += "</dict>\n";
  text += "</plist>\n";
  return text;
}

Result<std::string> autostart_entry_text(std::string_view product, std::string_view executable) {
  for (char c : executable) {
    // Without the unsigned cast, UTF-8 bytes from 0x80 up would be negative where char is signed,
    // and each path with an accented letter would be refused.
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) return fail("the program's path cannot go in an autostart entry");
  }
  // The path is one quoted argument of Exec: quote, backquote, dollar and backslash escaped inside
  // the quotes, "%" doubled for field codes, then the value's own backslash escape.
  std::string quoted = "\"";
  for (char c : executable) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  quoted = replace_all(std::move(quoted), "%", "%%");
  // This runs after the quoting so that it also doubles the backslashes added there. A "$" in the
  // path becomes "\$" and then "\\$"; a backslash in the path ends up as four.
  quoted = replace_all(std::move(quoted), "\\", "\\\\");
  std::string name;
  // A line break in the product name would begin a new key in the entry, so control bytes become
  // spaces.
  for (char c : product) name += (static_cast<unsigned char>(c) < 0x20 ? ' ' : c);
  std::string text;
  text += "[Desktop Entry]\n";
  text += "Type=Application\n";
  text += "Name=" + name + "\n";
  text += "Exec=" + quoted + " " + kBackgroundArgument + "\n";
  text += "NoDisplay=true\n";
  text += "X-GNOME-Autostart-enabled=true\n";
  return text;
}

// Climbs from the executable towards the root until a component ends in ".app":
// "/Applications/X.app/Contents/MacOS/x" matches at its third parent. A component named just
// ".app" does not count, and the case must match. The root is its own parent, hence the explicit
// break.
bool inside_app_bundle(const fs::path& executable) {
  for (fs::path at = executable; !at.empty(); at = at.parent_path()) {
    std::string name = at.filename().string();
    auto dot = name.rfind('.');
    if (dot != std::string::npos && dot != 0 && name.substr(dot + 1) == "app") return true;
    if (at == at.parent_path()) break;
  }
  return false;
}

Result<fs::path> current_executable() {
  std::error_code ec;
  fs::path path = fs::canonical("/proc/self/exe", ec);
  if (ec) return fail(ec.message());
  return path;
}

// Only the property list is looked at, not the autostart entry. stat follows links, so a link to
// nothing reads as off.
bool opens_at_login(const Paths& paths) {
  auto path = login_item_path(paths);
  struct stat info {};
  return path && ::stat(path->c_str(), &info) == 0;
}

Status set_open_at_login(bool on, const Paths& paths, const Result<fs::path>& executable, std::string_view product,
                         std::string_view identifier) {
  auto path = login_item_path(paths);
  if (!path) return fail("no home folder");
  auto autostart = autostart_entry_path(identifier, paths);
  // Turning off comes before the executable is checked, so it also works for a program that has
  // been moved out of its bundle.
  if (!on) {
    QUARN_TRY_STATUS(remove_if_present(*path));
    if (autostart) QUARN_TRY_STATUS(remove_if_present(*autostart));
    return {};
  }
  if (!executable || !inside_app_bundle(*executable)) return fail(std::string(kNotInstalled));
  const std::string program = utf8_lossy(executable->string());
  QUARN_TRY_STATUS(create_dirs(path->parent_path(), 0777));
  QUARN_TRY_STATUS(write_text(*path, login_item_file_text(identifier, program)));
  if (autostart) {
    // The property list holds any path; an autostart entry cannot hold every one (a line break, a
    // tab). Such a path costs only the entry.
    auto entry = autostart_entry_text(product, program);
    if (!entry) {
      std::fprintf(stderr, "login item: %s; no autostart entry is written\n", entry.error().c_str());
      return {};
    }
    QUARN_TRY_STATUS(create_dirs(autostart->parent_path(), 0777));
    QUARN_TRY_STATUS(write_text(*autostart, *entry));
  }
  return {};
}

Result<std::string> opens_at_login_command(const fw::Invoke& call) {
  return std::string(opens_at_login(call.app().state<Paths>()) ? "true" : "false");
}

Result<std::string> set_open_at_login_command(const fw::Invoke& call) {
  QUARN_TRY(bool on, fw::bool_arg(call, "on"));
  const auto& info = call.app().info();
  // The empty path is a placeholder that the off branch never reads; a failure to find the
  // executable therefore cannot stop the item from being removed.
  QUARN_TRY_STATUS(set_open_at_login(on, call.app().state<Paths>(),
                                     on ? current_executable() : Result<fs::path>(fs::path()), info.product_name,
                                     info.identifier));
  return std::string("null");
}

}  // namespace quarn::shell
