#pragma once
// The build-time embedder: reads a front-end folder and writes the C++ source of its table.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "quarn/base/base64url.h"
#include "quarn/base/result.h"

namespace quarn::embedder {

struct FrontEndFile {
  std::string path;  // absolute in the front end: "/mail/index.html"
  Bytes content;
};

// Every regular file under `dir` (links to files included), keyed by its path below `dir` with "/"
// separators, sorted by that key. Fails when the folder cannot be read or holds no file.
Result<std::vector<FrontEndFile>> collect_front_end(const std::filesystem::path& dir);

struct TableHashes {
  // Scripts allowed on every page: the hash of each .js file, sorted, without repeats.
  std::vector<std::string> global;
  // For each HTML page, in path order: the hashes of its inline scripts in document order.
  std::vector<std::pair<std::string, std::vector<std::string>>> pages;
};
TableHashes compute_hashes(const std::vector<FrontEndFile>& files);

// The source of one translation unit defining `const EmbeddedTable& <function>()` in
// quarn::frontend, with every file brotli-compressed. Fails when compression fails.
Result<std::string> generate_table_source(const std::vector<FrontEndFile>& files, std::string_view function);

}  // namespace quarn::embedder
