/*
 * Finds the user's home folder and derives the app data folder and the autofill socket path from
 * it. The functions ending in _in only join paths, while their counterparts look up the home first
 * and return nullopt without one. Nothing here creates a folder or checks that one exists.
 */
#include "quarn/base/home.h"
#include "quarn/base/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace quarn {

std::optional<std::filesystem::path> home_folder() {
  const char* env = std::getenv("HOME");
  if (env != nullptr && env[0] != '\0') return std::filesystem::path(env);
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when the system states no limit, hence the fallback size.
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  // A user without an entry gives a return value of 0 with found left null, so both are tested.
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return std::nullopt;
  if (found->pw_dir == nullptr || found->pw_dir[0] == '\0') return std::nullopt;
  return std::filesystem::path(found->pw_dir);
}

std::filesystem::path app_data_dir_in(const std::filesystem::path& home) {
  return home / "Library" / "Application Support" / "com.quarnhaven.app";
}

std::optional<std::filesystem::path> app_data_dir() {
  auto home = home_folder();
  if (!home) return std::nullopt;
  return app_data_dir_in(*home);
}

std::filesystem::path autofill_socket_path_in(const std::filesystem::path& app_data) {
  return app_data / "vault-autofill.sock";
}

std::optional<std::filesystem::path> autofill_socket_path() {
  auto dir = app_data_dir();
  if (!dir) return std::nullopt;
  return autofill_socket_path_in(*dir);
}

}  // namespace quarn

namespace quarn {

Paths Paths::from_environment() {
  Paths paths;
  if (auto home = home_folder()) paths = under_home(*home);
  const char* variable = std::getenv("HOME");
  // Set after under_home, which replaces the whole object. It stays empty when the home came from
  // the user database.
  paths.home_variable = variable != nullptr && *variable != '\0' ? std::optional<std::filesystem::path>(variable)
                                                                   : std::nullopt;
  return paths;
}

Paths Paths::under_home(const std::filesystem::path& home) { return Paths{home, app_data_dir_in(home), home}; }

}  // namespace quarn
