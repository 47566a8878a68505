#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "quarn/base/files.h"

namespace quarn {
namespace fs = std::filesystem;
namespace {

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/quarn-files-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

// Passes calls through to the system but fails the chosen step once.
class FailingOps : public FileOps {
 public:
  enum class Step { kNone, kOpen, kWrite, kShortThenZero, kSync, kClose, kRename };
  explicit FailingOps(Step step) : step_(step) {}
  int open(const char* p, int f, mode_t m) override {
    if (step_ == Step::kOpen) return errno = EACCES, -1;
    return system_file_ops().open(p, f, m);
  }
  ssize_t write(int fd, const void* d, size_t n) override {
    if (step_ == Step::kWrite) return errno = ENOSPC, -1;
    if (step_ == Step::kShortThenZero) {
      if (writes_++ == 0) return system_file_ops().write(fd, d, n > 2 ? 2 : n);
      return 0;
    }
    // Short writes must be continued, not treated as complete.
    return system_file_ops().write(fd, d, n > 3 ? 3 : n);
  }
  int fsync(int fd) override {
    if (step_ == Step::kSync) return errno = EIO, -1;
    return system_file_ops().fsync(fd);
  }
  int close(int fd) override {
    int rc = system_file_ops().close(fd);
    if (step_ == Step::kClose) return errno = EIO, -1;
    return rc;
  }
  int rename(const char* a, const char* b) override {
    if (step_ == Step::kRename) return errno = EXDEV, -1;
    return system_file_ops().rename(a, b);
  }
  int unlink(const char* p) override { return system_file_ops().unlink(p); }

 private:
  Step step_;
  int writes_ = 0;
};

TEST_F(TempDir, WritesThroughTemporaryWithModeAndNoLeftovers) {
  auto target = dir_ / "device.json";
  FailingOps short_writes(FailingOps::Step::kNone);
  ASSERT_TRUE(write_file_atomic(target, "hello world", {.temp_name = "device.tmp"}, short_writes).ok());
  EXPECT_EQ(slurp(target), "hello world");
  EXPECT_FALSE(fs::exists(dir_ / "device.tmp"));
  struct stat st {};
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE(write_file_atomic(target, "second", {.temp_name = "device.tmp"}).ok());
  EXPECT_EQ(slurp(target), "second");
}

TEST_F(TempDir, AFailureAtAnyStepKeepsTheOldContent) {
  using Step = FailingOps::Step;
  struct Case {
    Step step;
    std::string error;
  };
  const Case cases[] = {
      {Step::kOpen, "Permission denied (os error 13)"},
      {Step::kWrite, "No space left on device (os error 28)"},
      {Step::kShortThenZero, "failed to write whole buffer"},
      {Step::kSync, "Input/output error (os error 5)"},
      {Step::kClose, "Input/output error (os error 5)"},
      {Step::kRename, "Invalid cross-device link (os error 18)"},
  };
  for (const auto& c : cases) {
    auto target = dir_ / "cuts.json";
    ASSERT_TRUE(write_file_atomic(target, "old", {.temp_name = "cuts.tmp"}).ok());
    FailingOps ops(c.step);
    auto st = write_file_atomic(target, "new content", {.temp_name = "cuts.tmp"}, ops);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), c.error);
    EXPECT_EQ(slurp(target), "old");
    EXPECT_FALSE(fs::exists(dir_ / "cuts.tmp"));
  }
}

TEST_F(TempDir, KeepsTemporaryOnFailureWhenAsked) {
  auto target = dir_ / "peers.json";
  FailingOps ops(FailingOps::Step::kRename);
  auto st = write_file_atomic(target, "x", {.temp_name = "peers.tmp", .remove_temp_on_failure = false}, ops);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(fs::exists(dir_ / "peers.tmp"));
  EXPECT_FALSE(fs::exists(target));
}

TEST_F(TempDir, NoParentAndCreateParents) {
  auto st = write_file_atomic("bare-name.json", "x", {.temp_name = "bare-name.tmp"});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "no parent");
  auto deep = dir_ / "a" / "b" / "identity.json";
  EXPECT_FALSE(write_file_atomic(deep, "x", {.temp_name = "identity.tmp"}).ok());
  ASSERT_TRUE(write_file_atomic(deep, "x", {.temp_name = "identity.tmp", .create_parents = true}).ok());
  EXPECT_EQ(slurp(deep), "x");
}

TEST_F(TempDir, NeverWritesThroughAPlantedLink) {
  auto victim = dir_ / "victim";
  { std::ofstream(victim) << "precious"; }
  fs::create_symlink(victim, dir_ / "key.tmp");
  auto st = write_file_atomic(dir_ / "key", "secret", {.temp_name = "key.tmp"});
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(slurp(victim), "precious");
}

TEST_F(TempDir, ExclusiveTemporaryRefusesAnExistingFile) {
  { std::ofstream(dir_ / "key.tmp") << "stale"; }
  auto st = write_file_atomic(dir_ / "key", "k", {.temp_name = "key.tmp", .exclusive = true});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "File exists (os error 17)");
  EXPECT_FALSE(fs::exists(dir_ / "key"));
}

TEST_F(TempDir, ReadWholeFileReportsTheErrorNumber) {
  std::string text = "stale";
  EXPECT_EQ(read_whole_file(dir_ / "missing", text), ENOENT);
  EXPECT_TRUE(text.empty());
  EXPECT_EQ(read_whole_file(dir_, text), EISDIR);
  std::string big(200000, 'q');
  big += std::string("\x00\xff", 2);
  { std::ofstream(dir_ / "f", std::ios::binary) << big; }
  ASSERT_EQ(read_whole_file(dir_ / "f", text), 0);
  EXPECT_EQ(text, big);
  Bytes bytes;
  ASSERT_EQ(read_whole_file(dir_ / "f", bytes), 0);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), big);
}

TEST_F(TempDir, WriteAllFdWritesEverything) {
  auto path = dir_ / "raw";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  FailingOps three_at_a_time(FailingOps::Step::kNone);
  std::string data(1000, 'x');
  data += "end";
  ASSERT_TRUE(write_all_fd(fd, data, three_at_a_time).ok());
  ::close(fd);
  EXPECT_EQ(slurp(path), data);
}

}  // namespace
}  // namespace quarn
