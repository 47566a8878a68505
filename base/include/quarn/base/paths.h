#pragma once
// The folders one program runs with. main finds them once (from_environment) and hands the value
// down to the shell, each plug-in and each native module; tests hand down folders of their own.
// Nothing below main reads HOME for itself.
#include <filesystem>
#include <optional>

namespace quarn {

struct Paths {
  // None when no home folder is known (HOME unset or empty, and no password-database entry).
  std::optional<std::filesystem::path> home;
  // <home>/Library/Application Support/com.quarnhaven.app; none without a home.
  std::optional<std::filesystem::path> app_data;
  // HOME itself, when set and not empty: the login item's folder follows the variable alone and has
  // none without it (no password-database fallback).
  std::optional<std::filesystem::path> home_variable;

  // The folders of the running user, as home_folder() and app_data_dir() find them.
  static Paths from_environment();
  // The folders under a given home (tests, and programs told where home is).
  static Paths under_home(const std::filesystem::path& home);
};

}  // namespace quarn
