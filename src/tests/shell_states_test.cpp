#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "quarn/shell/states.h"

namespace quarn::shell {
namespace {

namespace fs = std::filesystem;

fs::path scratch(const std::string& name) {
  fs::path dir = fs::path(QUARN_BINARY_DIR) / "shell-tests" / name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(OpenExport, FlushWritesTheBufferAndKeepsWhatFailed) {
  const fs::path dir = scratch("flush");
  const fs::path file = dir / "out.zip";
  OpenExport entry(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), file);
  ASSERT_GE(entry.fd(), 0);
  EXPECT_GE(entry.buffer().capacity(), kExportBufferSize);
  entry.buffer().assign({'a', 'b', 'c'});
  ASSERT_TRUE(entry.flush().ok());
  EXPECT_TRUE(entry.buffer().empty());
  EXPECT_EQ(read(file), "abc");

  // A file open for reading only refuses the write: the bytes stay buffered and the error says why.
  OpenExport read_only(::open(file.c_str(), O_RDONLY), file);
  read_only.buffer().assign({'x'});
  auto status = read_only.flush();
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error(), "Bad file descriptor (os error 9)");
  EXPECT_EQ(read_only.buffer().size(), 1u);
}

TEST(CloseAllExports, EmptiesTheTableAndDeletesEveryFile) {
  const fs::path dir = scratch("close-all");
  Exports exports;
  std::vector<fs::path> files;
  for (std::uint32_t id : {1u, 2u, 3u}) {
    fs::path file = dir / ("export-" + std::to_string(id) + ".zip");
    files.push_back(file);
    OpenExport entry(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), file);
    entry.buffer().assign(100, static_cast<std::uint8_t>(id));
    exports.table.emplace(id, std::move(entry));
  }
  // A file already gone, or closed under the export, does not stop the others.
  fs::remove(files[0]);
  ::close(exports.table.at(2).fd());

  close_all_exports(exports);
  EXPECT_TRUE(exports.table.empty());
  for (const auto& file : files) EXPECT_FALSE(fs::exists(file)) << file;

  close_all_exports(exports);  // an empty table is fine
  EXPECT_TRUE(exports.table.empty());
}

TEST(States, MoveIntoRegistrationKeepsTheirValues) {
  KeepRunning keep(KeepRunning(true));
  EXPECT_TRUE(keep.on.load());
  Exports exports;
  exports.last_id = 7;
  Exports moved(std::move(exports));
  EXPECT_EQ(moved.last_id.load(), 7u);
}

}  // namespace
}  // namespace quarn::shell
