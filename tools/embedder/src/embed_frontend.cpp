// quarn-embed-frontend <front-end folder> <output .cpp> <function name>
// Writes the output only when its text changes, so an unchanged front end rebuilds nothing.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "quarn/base/files.h"
#include "quarn/embedder/generate.h"

// Exits with 2 for wrong usage, 1 for a failure, and 0 when the output was written or was already
// up to date.
int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <front-end folder> <output .cpp> <function name>\n", argv[0]);
    return 2;
  }
  try {
    auto files = quarn::embedder::collect_front_end(argv[1]);
    if (!files) {
      std::fprintf(stderr, "embed-frontend: %s\n", files.error().c_str());
      return 1;
    }
    auto source = quarn::embedder::generate_table_source(*files, argv[3]);
    if (!source) {
      std::fprintf(stderr, "embed-frontend: %s\n", source.error().c_str());
      return 1;
    }
    // An output that cannot be opened, as on a first build, is not an error; it just skips the
    // comparison.
    std::ifstream old(argv[2], std::ios::binary);
    if (old) {
      std::ostringstream text;
      text << old.rdbuf();
      if (text.str() == *source) return 0;
    }
    quarn::AtomicWriteOptions options;
    // An output named table.cpp is first written as table.cpp.tmp, so a build never sees a
    // half-written source under the real name.
    options.temp_name = std::filesystem::path(argv[2]).filename().string() + ".tmp";
    options.mode = 0644;
    // Flushing to disk is not worth its time here, since a lost output can be generated again.
    options.sync = false;
    auto written = quarn::write_file_atomic(argv[2], std::string_view(*source), options);
    if (!written) {
      std::fprintf(stderr, "embed-frontend: %s: %s\n", argv[2], written.error().c_str());
      return 1;
    }
    return 0;
  } catch (const std::exception& e) {
    // File system calls and allocations may throw; this turns that into the same message and exit
    // code as other failures.
    std::fprintf(stderr, "embed-frontend: %s\n", e.what());
    return 1;
  }
}
