#pragma once
// Whole-file helpers for tests. They fail the running test (not throw) when the file system refuses.
#include <filesystem>
#include <string>

namespace quarn::testing {

// The whole file's bytes; empty (and a test failure) when it cannot be read.
std::string read_file(const std::filesystem::path& path);
// Replaces the file with text, creating missing folders first.
void write_file(const std::filesystem::path& path, const std::string& text);
// Permission bits (07777) of the path itself, links not followed.
unsigned mode_of(const std::filesystem::path& path);

}  // namespace quarn::testing
