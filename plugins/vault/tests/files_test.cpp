#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>

#include "quarn/vault/files.h"
#include "test_dir.h"

namespace quarn::vault {
namespace {

using testing::mode_of;
using testing::slurp;
using testing::spit;
using testing::TempDir;

TEST(VaultFiles, AccountRule) {
  const fs::path base = "/v";
  for (std::string ok : std::vector<std::string>{"a", "A_b-9", std::string(64, 'z')}) {
    auto dir = vault_account_dir(base, ok);
    ASSERT_TRUE(dir.ok()) << ok;
    EXPECT_EQ(*dir, base / ok);
  }
  for (std::string bad : std::vector<std::string>{"", std::string(65, 'z'), "a.b", "..", "a/b", "a b", "caf\xc3\xa9", "a\n"}) {
    auto dir = vault_account_dir(base, bad);
    ASSERT_FALSE(dir.ok()) << bad;
    EXPECT_EQ(dir.error(), "invalid account");
  }
}

TEST(VaultFiles, ReadJsonFile) {
  TempDir tmp;
  auto missing = read_json_file(tmp.path() / "nope.json");
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(*missing);

  spit(tmp.path() / "empty.json", "");
  auto empty = read_json_file(tmp.path() / "empty.json");
  ASSERT_FALSE(empty.ok());
  EXPECT_FALSE(empty.error().empty());

  spit(tmp.path() / "v.json", "  \n[1, {\"b\": 2}] \n");
  auto v = read_json_file(tmp.path() / "v.json");
  ASSERT_TRUE(v.ok() && *v);
  EXPECT_EQ(**v, Json::parse("[1,{\"b\":2}]"));

  // A folder where a file should be is a read error, not "absent".
  fs::create_directory(tmp.path() / "dir.json");
  auto dir = read_json_file(tmp.path() / "dir.json");
  ASSERT_FALSE(dir.ok());
  EXPECT_NE(dir.error().find("os error"), std::string::npos);
}

TEST(VaultFiles, IdentityId) {
  EXPECT_EQ(identity_id(Json::parse(R"({"id":"v1","genesis":"g"})")), Json("v1"));
  EXPECT_EQ(identity_id(Json::parse(R"({"id":7})")), Json(7));
  EXPECT_FALSE(identity_id(Json::parse(R"({"genesis":"g"})")));
  EXPECT_FALSE(identity_id(Json::parse(R"(["id"])")));
  EXPECT_FALSE(identity_id(std::nullopt));
}

TEST(VaultFiles, ReadPeersShapes) {
  struct Case {
    const char* content;  // nullptr: no file
    std::vector<std::string> peers;
  };
  const Case cases[] = {
      {nullptr, {}},
      {R"(["a","b"])", {"a", "b"}},
      {R"({"a":"b"})", {}},
      {R"(["a",1,"b"])", {}},
      {R"("a")", {}},
      {"[]", {}},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    if (c.content) spit(tmp.path() / "peers.json", c.content);
    auto peers = read_peers(tmp.path());
    ASSERT_TRUE(peers.ok()) << (c.content ? c.content : "(none)");
    EXPECT_EQ(*peers, c.peers) << (c.content ? c.content : "(none)");
  }
  TempDir tmp;
  spit(tmp.path() / "peers.json", "[\"a\",");
  EXPECT_FALSE(read_peers(tmp.path()).ok());
}

std::string json_text_of_size(std::size_t n) { return "\"" + std::string(n - 2, 'x') + "\""; }

TEST(VaultFiles, ReadRecordsLinesAndLimits) {
  struct Case {
    const char* name;
    std::string content;
    std::vector<Json> expected;
  };
  const Json big = Json(std::string(kMaxRecordLine - 2, 'x'));
  const std::vector<Case> cases = {
      {"bad middle line", "{\"a\":1}\nnot json\n[2]\n", {Json::parse("{\"a\":1}"), Json::parse("[2]")}},
      {"last line without newline", "1\n2", {Json(1), Json(2)}},
      {"empty lines and CRLF", "\n1\r\n\n\"s\"\r\n", {Json(1), Json("s")}},
      {"line at the limit", json_text_of_size(kMaxRecordLine) + "\n3\n", {big, Json(3)}},
      {"line one past the limit", json_text_of_size(kMaxRecordLine + 1) + "\n3\n", {Json(3)}},
      {"long line last, no newline", "3\n" + json_text_of_size(kMaxRecordLine + 1), {Json(3)}},
      {"huge line dropped, reading goes on", "1\n" + std::string(3 * kMaxRecordLine, '[') + "\n2\n",
       {Json(1), Json(2)}},
      {"half-written last line", "1\n{\"a\":", {Json(1)}},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    spit(tmp.path() / "records.jsonl", c.content);
    auto records = read_records(tmp.path());
    ASSERT_TRUE(records.ok()) << c.name;
    EXPECT_EQ(*records, c.expected) << c.name;
  }
  TempDir tmp;
  auto none = read_records(tmp.path());
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  fs::create_directory(tmp.path() / "records.jsonl");
  EXPECT_FALSE(read_records(tmp.path()).ok());
}

TEST(VaultFiles, TempNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"/v/a/identity.json", "/v/a/identity.tmp"}, {"/v/a/peers.json", "/v/a/peers.tmp"},
      {"/v/a/device.json", "/v/a/device.tmp"},     {"/v/a/cuts.json", "/v/a/cuts.tmp"},
      {"/v/a/noext", "/v/a/noext.tmp"},            {"/v/a/x.tar.gz", "/v/a/x.tar.tmp"},
  };
  for (const auto& [path, temp] : cases) EXPECT_EQ(temp_path_for(path), fs::path(temp)) << path;
}

TEST(VaultFiles, WriteJsonAtomicCreatesFoldersAndLeavesNoTemp) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "vault" / "acct";
  ASSERT_TRUE(write_json_atomic(dir / "device.json", Json::parse(R"({"z":1,"a":[true,null],"m":"é"})")).ok());
  EXPECT_EQ(slurp(dir / "device.json"), "{\"a\":[true,null],\"m\":\"é\",\"z\":1}");
  EXPECT_EQ(mode_of(dir / "device.json"), 0600u);
  EXPECT_FALSE(fs::exists(dir / "device.tmp"));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"device.json"});

  // Replacing keeps the last value.
  ASSERT_TRUE(write_json_atomic(dir / "device.json", Json::array()).ok());
  EXPECT_EQ(slurp(dir / "device.json"), "[]");
}

TEST(VaultFiles, WriteJsonAtomicNoParent) {
  auto st = write_json_atomic("device.json", Json::object());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "no parent");
}

// Fails one step of the real file operations.
class FailingOps : public FileOps {
 public:
  enum Step { kNone, kOpen, kWrite, kZeroWrite, kSync, kClose, kRename };
  explicit FailingOps(Step step) : step_(step) {}
  int open(const char* path, int flags, mode_t mode) override {
    if (step_ == kOpen) return errno = EACCES, -1;
    return system_file_ops().open(path, flags, mode);
  }
  ssize_t write(int fd, const void* data, size_t size) override {
    if (step_ == kWrite) return errno = ENOSPC, -1;
    if (step_ == kZeroWrite) return 0;
    // Short writes: the writer must go on until everything is out.
    return system_file_ops().write(fd, data, std::min<size_t>(size, 3));
  }
  int fsync(int fd) override {
    if (step_ == kSync) return errno = EIO, -1;
    return system_file_ops().fsync(fd);
  }
  int close(int fd) override {
    int rc = system_file_ops().close(fd);
    if (step_ == kClose) return errno = EIO, -1;
    return rc;
  }
  int rename(const char* from, const char* to) override {
    if (step_ == kRename) return errno = EXDEV, -1;
    return system_file_ops().rename(from, to);
  }
  int unlink(const char* path) override { return system_file_ops().unlink(path); }

 private:
  Step step_;
};

TEST(VaultFiles, FailedWriteLeavesTheOldFile) {
  struct Case {
    FailingOps::Step step;
    std::string error;
  };
  const Case cases[] = {
      {FailingOps::kOpen, "Permission denied (os error 13)"},
      {FailingOps::kWrite, "No space left on device (os error 28)"},
      {FailingOps::kZeroWrite, "failed to write whole buffer"},
      {FailingOps::kSync, "Input/output error (os error 5)"},
      {FailingOps::kClose, "Input/output error (os error 5)"},
      {FailingOps::kRename, "Invalid cross-device link (os error 18)"},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    spit(tmp.path() / "cuts.json", "{\"old\":1}");
    FailingOps ops(c.step);
    auto st = write_json_atomic(tmp.path() / "cuts.json", Json::parse(R"({"new":2})"), ops);
    ASSERT_FALSE(st.ok()) << c.error;
    EXPECT_EQ(st.error(), c.error);
    EXPECT_EQ(slurp(tmp.path() / "cuts.json"), "{\"old\":1}") << c.error;
  }
  // Short writes alone are no failure.
  TempDir tmp;
  FailingOps shorts(FailingOps::kNone);
  ASSERT_TRUE(write_json_atomic(tmp.path() / "cuts.json", Json::parse(R"({"new":2})"), shorts).ok());
  EXPECT_EQ(slurp(tmp.path() / "cuts.json"), "{\"new\":2}");
}

TEST(VaultFiles, PlantedLinkAtTheTemporaryIsNotWrittenThrough) {
  TempDir tmp;
  spit(tmp.path() / "victim", "keep");
  spit(tmp.path() / "a" / "peers.json", "[]");
  fs::create_symlink(tmp.path() / "victim", tmp.path() / "a" / "peers.tmp");
  auto st = write_json_atomic(tmp.path() / "a" / "peers.json", Json::array({"k"}));
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(slurp(tmp.path() / "victim"), "keep");
  EXPECT_EQ(slurp(tmp.path() / "a" / "peers.json"), "[]");
}

TEST(VaultFiles, OpenForWriteAppendTruncateModeAndLinks) {
  TempDir tmp;
  const fs::path p = tmp.path() / "records.jsonl";
  {
    auto f = open_for_write(p, true);
    ASSERT_TRUE(f.ok()) << f.error();
    ASSERT_TRUE(write_all_fd(f->fd(), "1\n").ok());
  }
  EXPECT_EQ(mode_of(p), 0600u);
  {
    auto f = open_for_write(p, true);
    ASSERT_TRUE(write_all_fd(f->fd(), "2\n").ok());
    EXPECT_TRUE(f->close().ok());
  }
  EXPECT_EQ(slurp(p), "1\n2\n");
  {
    auto f = open_for_write(p, false);
    ASSERT_TRUE(write_all_fd(f->fd(), "3\n").ok());
  }
  EXPECT_EQ(slurp(p), "3\n");

  spit(tmp.path() / "victim", "keep");
  fs::create_symlink(tmp.path() / "victim", tmp.path() / "link.jsonl");
  auto linked = open_for_write(tmp.path() / "link.jsonl", true);
  ASSERT_FALSE(linked.ok());
  EXPECT_EQ(linked.error(), "Too many levels of symbolic links (os error 40)");
  EXPECT_EQ(slurp(tmp.path() / "victim"), "keep");

  auto missing_dir = open_for_write(tmp.path() / "no" / "x", false);
  ASSERT_FALSE(missing_dir.ok());
  EXPECT_EQ(missing_dir.error(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace quarn::vault
