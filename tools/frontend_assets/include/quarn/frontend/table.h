#pragma once
// The table the embedder generates: brotli-compressed files and the pages' script hashes, all
// program constants. Files and pages are sorted by path so that lookups can bisect.
#include <cstddef>
#include <memory>
#include <span>
#include <string_view>

#include "quarn/manifest/assets.h"

namespace quarn::frontend {

struct EmbeddedFile {
  std::string_view path;        // "/mail/index.html"
  std::size_t size;             // unpacked length
  std::string_view compressed;  // brotli stream
};

struct PageHashes {
  std::string_view path;
  std::span<const std::string_view> hashes;  // "'sha256-...'" of each inline script, in page order
};

struct EmbeddedTable {
  std::span<const EmbeddedFile> files;
  std::span<const std::string_view> global_hashes;
  std::span<const PageHashes> pages;
};

// Serves a table as the manifest's asset provider. The table must outlive the provider (generated
// tables are static). A stored file that does not unpack to its recorded length reads as missing.
std::unique_ptr<manifest::FrontEndAssets> assets_from_table(const EmbeddedTable& table);

// The program's own front end (the folder named by QUARN_FRONTEND_DIR at build time).
const EmbeddedTable& embedded_table();
std::unique_ptr<manifest::FrontEndAssets> embedded_front_end();

}  // namespace quarn::frontend
