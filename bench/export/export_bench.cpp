// Export throughput: a stream written in chunks through an export's buffer, forced to storage and
// renamed over the chosen file, beside `cp` of a file of the same size on the same disk (also forced
// to storage). Usage: export_bench [folder] [MiB] [chunk KiB]
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "quarn/shell/exports.h"
#include "quarn/testing/subprocess.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using quarn::testing::Subprocess;

namespace {

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path folder = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path();
  const std::size_t mib = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1024;
  const std::size_t chunk = (argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 1024) * 1024;
  const std::size_t total = mib * 1024 * 1024;
  std::vector<std::uint8_t> data(chunk);
  for (std::size_t i = 0; i < chunk; ++i) data[i] = static_cast<std::uint8_t>(i * 2654435761u >> 24);

  const fs::path target = folder / "export-bench.zip";
  auto temp = quarn::shell::create_pending_file(target);
  if (!temp) {
    std::fprintf(stderr, "%s\n", temp.error().c_str());
    return 1;
  }
  quarn::shell::OpenExport entry(std::move(temp->fd), temp->path, target);
  auto start = Clock::now();
  for (std::size_t done = 0; done < total; done += chunk) {
    auto status = quarn::shell::append_to_export(entry, std::span<const std::uint8_t>(data.data(), std::min(chunk, total - done)));
    if (!status) {
      std::fprintf(stderr, "%s\n", status.error().c_str());
      return 1;
    }
  }
  auto finished = quarn::shell::finish_export(entry);
  double export_s = seconds_since(start);
  if (!finished) {
    std::fprintf(stderr, "%s\n", finished.error().c_str());
    return 1;
  }

  const fs::path copy = folder / "export-bench-copy.zip";
  // The same work as the export: the bytes copied, then forced to storage.
  start = Clock::now();
  for (auto argv : {std::vector<std::string>{"cp", target.string(), copy.string()},
                    std::vector<std::string>{"sync", "-d", copy.string()}}) {
    auto outcome = Subprocess::run({.argv = argv, .out = Subprocess::Output::kDiscard}, std::chrono::minutes(30));
    if (!outcome || !outcome->succeeded()) {
      std::fprintf(stderr, "%s: %s\n", argv[0].c_str(), outcome ? outcome->describe().c_str() : outcome.error().c_str());
      return 1;
    }
  }
  double cp_s = seconds_since(start);
  std::error_code ignored;
  fs::remove(target, ignored);
  fs::remove(copy, ignored);

  const double mb = static_cast<double>(total) / 1e6;
  std::printf("export %zu MiB in %zu KiB writes: %.2f s (%.0f MB/s)\n", mib, chunk / 1024, export_s, mb / export_s);
  std::printf("cp + sync of the same file:     %.2f s (%.0f MB/s)\n", cp_s, mb / cp_s);
  std::printf("export / cp time: %.2fx\n", export_s / cp_s);
  return 0;
}
