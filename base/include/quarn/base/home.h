#pragma once
#include <filesystem>
#include <optional>

namespace quarn {

// The home folder: $HOME when set and not empty, else the current user's entry in the password
// database; none when neither gives a folder.
std::optional<std::filesystem::path> home_folder();

// <home>/Library/Application Support/com.quarnhaven.app. The application and the browser host relay
// both use this one function so that they can never disagree on the socket's place.
std::filesystem::path app_data_dir_in(const std::filesystem::path& home);
std::optional<std::filesystem::path> app_data_dir();

// <app data>/vault-autofill.sock
std::filesystem::path autofill_socket_path_in(const std::filesystem::path& app_data);
std::optional<std::filesystem::path> autofill_socket_path();

}  // namespace quarn
