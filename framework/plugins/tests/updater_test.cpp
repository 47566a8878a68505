// The updater against a release server on loopback over TLS, with releases signed by the minisign tool.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>

#include "quarn/base/base64url.h"
#include "quarn/base/json.h"
#include "quarn/base/unique_fd.h"
#include "plugin_app.h"
#include "quarn/fw/plugins/updater.h"
#include "quarn/testing/bounded_call.h"
#include "quarn/testing/files.h"
#include "quarn/testing/matchers.h"
#include "quarn/testing/python_peer.h"
#include "quarn/testing/subprocess.h"
#include "quarn/testing/temp_dir.h"

namespace quarn::fw::plugins {
namespace {

using quarn::testing::IsOk;

namespace qt = quarn::testing;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Exercises the updater from end to end with generated keys, a server process and files on disk.
// The fixture lays out a temporary folder holding the web root, keys and certificate, starts the
// server, then fills one UpdaterConfig that the tests bend to their case. The usual path is
// publish, which signs the release and writes its description, then check_for_update, which
// answers a newer version or nothing, then download_and_stage, which takes that answer and leaves
// the verified file in the staging folder. Publishing comes first because the later steps fetch
// what it wrote.
Result<qt::Subprocess::Outcome> run(std::vector<std::string> argv) {
  return qt::Subprocess::run({.argv = std::move(argv)}, 60s);
}

// Each test gets its own folder, keys, server and configuration, so a test may change config_ or
// the published files without putting them back. Only loops over several cases inside one test
// have to reset what an earlier case left.
class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto d = [&](const char* name) { return (dir_ / name).string(); };
    std::filesystem::create_directories(dir_ / "www");
    ASSERT_THAT(run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=localhost",
                   "-keyout", d("key.pem"), "-out", d("cert.pem"), "-addext", "subjectAltName=IP:127.0.0.1"}),
                qt::Succeeded());
    // -W makes a key without a password, so that signing in publish never stops to ask for one.
    ASSERT_THAT(run({"minisign", "-G", "-W", "-p", d("k.pub"), "-s", d("k.sec")}), qt::Succeeded());
    // A second pair whose public half is never configured: a release signed with it is well formed
    // but comes from the wrong key.
    ASSERT_THAT(run({"minisign", "-G", "-W", "-p", d("other.pub"), "-s", d("other.sec")}), qt::Succeeded());
    qt::write_file(dir_ / "www" / "release.bin", "the new release\n");
    start_server();
    // The configured key is the base64 of the whole public key file, its comment line included,
    // not just of the key line.
    config_.pubkey = base64_encode(qt::read_file(dir_ / "k.pub"));
    config_.current_version = "1.4.0";
    config_.staging_dir = dir_ / "staged";
    config_.ca_file = dir_ / "cert.pem";
    config_.timeout = 5s;
    // base_ is set by start_server, so this has to come after it.
    config_.endpoints = {base_ + "/latest.json"};
  }
  // Starts the server on the web root and builds base_ from the port it prints. Waiting for that
  // line also keeps a test from connecting before the port is known.
  void start_server() {
    auto server = qt::Subprocess::start(
        qt::PythonPeer::file(std::string(QUARN_SOURCE_DIR) + "/framework/plugins/tests/update_server.py",
                             {(dir_ / "www").string(), (dir_ / "cert.pem").string(), (dir_ / "key.pem").string()}));
    ASSERT_THAT(server, qt::IsOk());
    server_.emplace(std::move(*server));
    // Its one line of output: the port it listens on.
    auto port = server_->read_line(60s);
    ASSERT_THAT(port, qt::IsOk());
    base_ = "https://127.0.0.1:" + *port;
  }

  // Signs www/release.bin with `key` and publishes a description of `version` pointing at `path`.
  // `legacy`: the older kind of signature, made over the data itself rather than its hash.
  void publish(const std::string& version, const std::string& key = "k", const std::string& path = "/release.bin",
               const std::function<void(std::string&)>& edit_signature = {}, bool legacy = false) {
    std::vector<std::string> sign = {"minisign", "-S"};
    if (legacy) sign.push_back("-l");
    // The trusted comment carries the version, for example "quarnhaven 2.0.0". It is signed along
    // with the signature, which the tampering case below relies on.
    sign.insert(sign.end(), {"-s", (dir_ / (key + ".sec")).string(), "-m", (dir_ / "www" / "release.bin").string(),
                             "-t", "quarnhaven " + version});
    ASSERT_THAT(run(std::move(sign)), qt::Succeeded());
    std::string signature = qt::read_file(dir_ / "www" / "release.bin.minisig");
    // The edit happens after signing and before encoding, so a case can break the signature file
    // while the release stays as signed.
    if (edit_signature) edit_signature(signature);
    // The description holds the base64 of the whole .minisig file, comments included. Its url is
    // base_ plus `path`, so a case picks how the server behaves by the path, while the signature
    // is still the one made for release.bin.
    Json description = {{"version", version},
                        {"notes", "Fixes"},
                        {"pub_date", "2026-12-01T00:00:00Z"},
                        {"platforms", {{"linux-x86_64", {{"url", base_ + path}, {"signature", base64_encode(signature)}}}}}};
    qt::write_file(dir_ / "www" / "latest.json", description.dump());
  }

  // The names in the staging folder (none when it does not exist).
  std::vector<std::string> staging_entries() const {
    std::vector<std::string> names;
    std::error_code ec;
    // With an error code, a folder that can't be opened gives an empty range instead of an
    // exception.
    for (const auto& entry : std::filesystem::directory_iterator(config_.staging_dir, ec)) {
      names.push_back(entry.path().filename().string());
    }
    // Directory order is unspecified; sorting lets the tests compare with a fixed list.
    std::sort(names.begin(), names.end());
    return names;
  }

  // Declared before server_, so it is destroyed after it: the folder outlives the handle of the
  // process that serves from it.
  qt::TempDir dir_{"quarn-updater"};
  std::optional<qt::Subprocess> server_;
  std::string base_;
  UpdaterConfig config_;
};

TEST_F(UpdaterTest, ANewerSignedReleaseIsStaged) {
  struct Row {
    const char* name;
    const char* path;
    bool legacy;
  } rows[] = {{"prehashed signature", "/release.bin", false},
              {"legacy signature", "/release.bin", true},
              {"no length announced", "/unsized", false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The rows share one version and so one staged name; without this, a file from the row before
    // could pass for this row's result.
    std::filesystem::remove_all(config_.staging_dir);
    publish("2.0.0", "k", row.path, {}, row.legacy);
    auto found = check_for_update(config_);
    ASSERT_THAT(found, IsOk());
    ASSERT_TRUE(found->has_value());
    EXPECT_EQ((*found)->version, "2.0.0");
    auto staged = download_and_stage(config_, **found);
    ASSERT_THAT(staged, IsOk());
    EXPECT_EQ(*staged, config_.staging_dir / "quarnhaven-2.0.0.update");
    EXPECT_EQ(qt::read_file(*staged), "the new release\n");
    EXPECT_EQ(qt::mode_of(*staged), 0600u);
    // The temporary it went through is gone.
    EXPECT_EQ(staging_entries(), std::vector<std::string>{"quarnhaven-2.0.0.update"});
  }
}

TEST_F(UpdaterTest, TheReleaseGoesToAPrivateTemporaryAsItArrives) {
  // Large enough that its first half travels in many pieces.
  std::string release;
  // Numbered lines make the pieces differ, so a lost, repeated or swapped piece shows when the
  // whole is compared.
  for (int i = 0; release.size() < 300000; ++i) release += "line " + std::to_string(i) + " of the new release\n";
  qt::write_file(dir_ / "www" / "release.bin", release);
  publish("2.0.0", "k", "/held");
  auto found = check_for_update(config_);
  ASSERT_TRUE(found.ok() && found->has_value());

  // Starts as a failure, so the check after the join can pass only if the thread stored a success.
  Result<std::filesystem::path> staged = fail("not run");
  // The thread writes `staged` and reads `found` by reference; the test leaves both alone until
  // the join.
  std::thread download([&] { staged = download_and_stage(config_, **found); });
  // The server holds back the second half until told: meanwhile the first half must be on disk.
  std::optional<std::filesystem::path> temp;
  const std::string first_half = release.substr(0, release.size() / 2);
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  while (!temp && std::chrono::steady_clock::now() < give_up) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(config_.staging_dir, ec)) {
      // An exact match with the first half means that all the server has sent so far is on disk. A
      // smaller size is a download still catching up, so the loop looks again.
      if (entry.is_regular_file() && entry.file_size() == first_half.size()) temp = entry.path();
    }
    if (!temp) std::this_thread::sleep_for(10ms);
  }
  std::optional<std::string> held_content;
  unsigned held_mode = 0;
  if (temp) {
    // Content and mode are read while the server still holds back the rest, because the temporary
    // is gone once the download ends.
    held_content = qt::read_file(*temp);
    held_mode = qt::mode_of(*temp);
  }
  // Written even when no temporary was seen: the download waits for the second half, and the join
  // would wait with it.
  qt::write_file(dir_ / "www" / "held.go", "");
  download.join();

  // Fatal checks start only after the join. Returning earlier would destroy a joinable thread,
  // which ends the whole test program.
  ASSERT_TRUE(temp.has_value()) << "no part of the release was written while it was being received";
  // The final name must not appear for data whose signature can't have been checked yet, as half
  // of it is still missing.
  EXPECT_NE(temp->filename(), "quarnhaven-2.0.0.update");
  EXPECT_EQ(held_content, first_half);
  EXPECT_EQ(held_mode, 0600u);
  ASSERT_THAT(staged, IsOk());
  EXPECT_EQ(qt::read_file(*staged), release);
  EXPECT_FALSE(std::filesystem::exists(*temp));
  EXPECT_EQ(staging_entries(), std::vector<std::string>{"quarnhaven-2.0.0.update"});
}

TEST_F(UpdaterTest, TemporariesOfADeadDownloadGoAndALiveOnesStay) {
  publish("2.0.0");
  std::filesystem::create_directories(config_.staging_dir);
  // A temporary's name is a dot, the staged name, and a suffix of six characters. This one is of
  // another version than the download below, so the cleanup can't be limited to the version being
  // fetched.
  const auto abandoned = config_.staging_dir / ".quarnhaven-1.9.0.update.a1b2c3";
  const auto live = config_.staging_dir / ".quarnhaven-2.0.0.update.d4e5f6";
  const auto unrelated = config_.staging_dir / "notes.txt";
  for (const auto& path : {abandoned, live, unrelated}) qt::write_file(path, "partial");
  // The lock a running download holds on its temporary.
  UniqueFd held(::open(live.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(held);
  // A flock belongs to the open file, not to the process, so this lock also conflicts with one
  // tried through another open in this same test.
  ASSERT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0);

  auto found = check_for_update(config_);
  ASSERT_TRUE(found.ok() && found->has_value());
  auto staged = download_and_stage(config_, **found);
  ASSERT_THAT(staged, IsOk());
  // The names are in byte order: the dot sorts before the letters.
  EXPECT_EQ(staging_entries(), (std::vector<std::string>{".quarnhaven-2.0.0.update.d4e5f6", "notes.txt",
                                                         "quarnhaven-2.0.0.update"}));
}

// The staging folder may be the user's own link to a folder of the user's own (it is staged there);
// a link to anything else is refused. Ours with loose modes is used and tightened.
TEST_F(UpdaterTest, TheStagingFolderIsReachedOnlyThroughTheUsersOwnLinkToAFolder) {
  publish("2.0.0");
  auto found = check_for_update(config_);
  ASSERT_TRUE(found.ok() && found->has_value());
  qt::write_file(dir_ / "a-file", "x");
  // The link is the user's own but leads to a regular file, so what is refused here is the
  // target's kind, not the link's owner.
  fs::create_symlink(dir_ / "a-file", config_.staging_dir);
  auto staged = download_and_stage(config_, **found);
  ASSERT_THAT(staged, ::testing::Not(IsOk()));
  EXPECT_EQ(staged.error(), "staging the update: " + config_.staging_dir.string() + " is not a folder");
  EXPECT_EQ(qt::read_file(dir_ / "a-file"), "x");

  // This removes the link itself, not what it points to.
  fs::remove(config_.staging_dir);
  fs::create_directories(dir_ / "elsewhere");
  fs::create_directory_symlink(dir_ / "elsewhere", config_.staging_dir);
  ASSERT_THAT(download_and_stage(config_, **found), IsOk());
  EXPECT_TRUE(fs::is_regular_file(dir_ / "elsewhere" / "quarnhaven-2.0.0.update"));
  EXPECT_TRUE(fs::is_symlink(config_.staging_dir));
  // The mode is that of the folder behind the link: tightening reaches the place where the files
  // really are.
  EXPECT_EQ(qt::mode_of(dir_ / "elsewhere"), 0700u);

  fs::remove(config_.staging_dir);
  fs::create_directory(config_.staging_dir);
  // Set by chmod because the umask would take bits away from a mode given at creation, leaving
  // less to tighten.
  ASSERT_EQ(::chmod(config_.staging_dir.c_str(), 0777), 0);
  ASSERT_THAT(download_and_stage(config_, **found), IsOk());
  EXPECT_EQ(qt::mode_of(config_.staging_dir), 0700u);
  EXPECT_EQ(staging_entries(), std::vector<std::string>{"quarnhaven-2.0.0.update"});
}

// A link another user made in the staging folder's place is not followed, even to a folder of ours.
TEST_F(UpdaterTest, AnotherUsersLinkIsNeverFollowed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a link to another user";
  publish("2.0.0");
  auto found = check_for_update(config_);
  ASSERT_TRUE(found.ok() && found->has_value());
  fs::create_directories(dir_ / "elsewhere");
  fs::create_directory_symlink(dir_ / "elsewhere", config_.staging_dir);
  // lchown changes the owner of the link; chown would follow it and give away the folder instead.
  // The folder behind stays ours, so only the link's owner can be the reason for the refusal.
  ASSERT_EQ(::lchown(config_.staging_dir.c_str(), 65534, 65534), 0);
  auto staged = download_and_stage(config_, **found);
  ASSERT_THAT(staged, ::testing::Not(IsOk()));
  EXPECT_EQ(staged.error(), "staging the update: folder " + config_.staging_dir.string() + " not owned by this user");
  EXPECT_TRUE(fs::is_empty(dir_ / "elsewhere"));
}

// Another user's staging folder, or app data folder above it, is neither read nor written nor
// tightened: the download answers why, and nothing in it is removed, at start either.
TEST_F(UpdaterTest, AnotherUsersFolderIsNeverUsed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
  publish("2.0.0");
  const fs::path app_data = dir_ / "appdata";
  config_.staging_dir = app_data / "updates";
  const std::string leftover = ".quarnhaven-1.9.0.update.a1b2c3";
  // The first round gives away the staging folder itself; the second gives away the folder above
  // it while the staging folder stays ours. The error has to name the one that is foreign.
  for (const fs::path& foreign : {config_.staging_dir, app_data}) {
    SCOPED_TRACE(foreign.string());
    // Starts from folders of ours again, undoing the owner and mode set in the round before.
    fs::remove_all(app_data);
    fs::create_directories(config_.staging_dir);
    qt::write_file(config_.staging_dir / leftover, "partial");
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    // A loose mode is what the updater tightens on a folder of ours, so finding 0777 at the end
    // shows that this one was left alone.
    ASSERT_EQ(::chmod(foreign.c_str(), 0777), 0);
    const std::string why = "staging the update: folder " + foreign.string() + " not owned by this user";

    auto found = check_for_update(config_);
    ASSERT_TRUE(found.ok() && found->has_value());
    auto staged = download_and_stage(config_, **found);
    ASSERT_THAT(staged, ::testing::Not(IsOk()));
    EXPECT_EQ(staged.error(), why);
    // The same refusal must reach a page as the command's error. Starting an app on this folder
    // also puts the cleanup at start to the test, since the leftover is looked for afterwards.
    auto app = testing::make_plugin_app({nullptr, nullptr, {}, config_});
    ASSERT_THAT(app, IsOk());
    ASSERT_FALSE(app->start().has_value());
    EXPECT_EQ(app->call("main", "plugin:updater|download_and_install"), InvokeResponse::error(why));

    EXPECT_EQ(remove_abandoned_update_temporaries(config_.staging_dir), 0u);
    EXPECT_EQ(staging_entries(), std::vector<std::string>{leftover});
    EXPECT_EQ(qt::mode_of(foreign), 0777u);
  }
}

// Whatever stands at the staged name is replaced by the verified file without being opened: a FIFO
// holds nothing up, a link's target is never written.
TEST_F(UpdaterTest, WhatStandsAtTheStagedNameIsReplacedWithoutBeingOpened) {
  publish("2.0.0");
  auto found = check_for_update(config_);
  ASSERT_TRUE(found.ok() && found->has_value());
  const fs::path target = config_.staging_dir / "quarnhaven-2.0.0.update";
  const fs::path outside = dir_ / "outside";
  // Each kind catches a different way of opening the name. Opening a FIFO for writing blocks while
  // it has no reader; with a reader it succeeds and the data goes into the pipe. Writing through a
  // link changes its target, and through a dangling link creates one.
  enum class Plant { kFifo, kFifoWithReader, kLink, kDanglingLink };
  for (Plant plant : {Plant::kFifo, Plant::kFifoWithReader, Plant::kLink, Plant::kDanglingLink}) {
    SCOPED_TRACE(static_cast<int>(plant));
    fs::remove_all(config_.staging_dir);
    // `outside` lies beyond the staging folder, so it needs its own removal, or the dangling link
    // would find the file of the row before.
    fs::remove(outside);
    fs::create_directories(config_.staging_dir);
    UniqueFd reader;
    if (plant == Plant::kFifo || plant == Plant::kFifoWithReader) {
      ASSERT_EQ(::mkfifo(target.c_str(), 0600), 0);
    }
    if (plant == Plant::kFifoWithReader) {
      // Opened without blocking, a FIFO's read end returns at once though no writer exists; a
      // plain open would wait here.
      reader = UniqueFd(::open(target.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
      ASSERT_TRUE(reader);
    }
    if (plant == Plant::kLink) qt::write_file(outside, "the user's own");
    if (plant == Plant::kLink || plant == Plant::kDanglingLink) fs::create_symlink(outside, target);

    Result<fs::path> staged = fail("not run");
    // Run under a time limit, so that a download stuck on the FIFO fails the test instead of
    // hanging it.
    EXPECT_TRUE(qt::returns_within([&] { staged = download_and_stage(config_, **found); }, 30s, {target}));
    ASSERT_THAT(staged, IsOk());
    // symlink_status looks at the name itself; following it would let a link to a regular file
    // pass.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target)));
    EXPECT_EQ(qt::read_file(target), "the new release\n");
    if (plant == Plant::kLink) {
      EXPECT_EQ(qt::read_file(outside), "the user's own");
    } else {
      // Only the link case made this file, so here it must not exist: for the dangling link that
      // shows nothing was created through it.
      EXPECT_FALSE(fs::exists(fs::symlink_status(outside)));
    }
  }
}

// At start, the temporaries of downloads a killed run left go; nothing else named like one (a FIFO, a
// link, a folder) is opened or removed, nor a live download's, nor anything reached through a link.
TEST_F(UpdaterTest, LeftoverTemporariesGoAtStartAndNothingElse) {
  const fs::path& dir = config_.staging_dir;
  fs::create_directories(dir);
  const std::string abandoned = ".quarnhaven-1.9.0.update.a1b2c3";
  const std::string live = ".quarnhaven-2.0.0.update.d4e5f6";
  const std::string fifo = ".quarnhaven-2.0.0.update.f1f0f1";
  const std::string read_fifo = ".quarnhaven-2.0.0.update.r3ad3r";
  const std::string link = ".quarnhaven-2.0.0.update.l1nk00";
  const std::string folder = ".quarnhaven-2.0.0.update.f0ld3r";
  // Four regular files, of which one may go. The live one is kept by its lock, and the last two by
  // their names: a finished update has neither the leading dot nor the suffix.
  for (const std::string& name : {abandoned, live, std::string("notes.txt"), std::string("quarnhaven-1.9.0.update")}) {
    qt::write_file(dir / name, "partial");
  }
  UniqueFd held(::open((dir / live).c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(held);
  ASSERT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0);
  ASSERT_EQ(::mkfifo((dir / fifo).c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((dir / read_fifo).c_str(), 0600), 0);
  // With a reader present, opening this FIFO for writing would not block, so the time limit alone
  // would not notice it; the other FIFO has no reader.
  UniqueFd reader(::open((dir / read_fifo).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(reader);
  qt::write_file(dir_ / "outside", "the user's own");
  fs::create_symlink(dir_ / "outside", dir / link);
  fs::create_directory(dir / folder);
  // Taken once everything is planted; the expected result is this list less the abandoned name, so
  // a wrong removal and a new file both show.
  auto before = staging_entries();

  std::size_t removed = 0;
  EXPECT_TRUE(qt::returns_within([&] { removed = remove_abandoned_update_temporaries(dir); }, 30s,
                                 {dir / fifo, dir / read_fifo}));
  EXPECT_EQ(removed, 1u);
  before.erase(std::find(before.begin(), before.end(), abandoned));
  EXPECT_EQ(staging_entries(), before);
  // The link's name matches a temporary's, but neither it nor the file behind it may be touched.
  EXPECT_EQ(qt::read_file(dir_ / "outside"), "the user's own");

  // A missing folder is not made; one reached through the user's own link is cleaned like the folder
  // itself, one through another user's link is not looked into.
  EXPECT_EQ(remove_abandoned_update_temporaries(dir_ / "absent" / "updates"), 0u);
  EXPECT_FALSE(fs::exists(dir_ / "absent"));
  fs::create_directories(dir_ / "real");
  qt::write_file(dir_ / "real" / abandoned, "partial");
  fs::create_directory_symlink(dir_ / "real", dir_ / "linked");
  EXPECT_EQ(remove_abandoned_update_temporaries(dir_ / "linked"), 1u);
  EXPECT_FALSE(fs::exists(dir_ / "real" / abandoned));
  if (::geteuid() != 0) return;  // only root can hand a link to another user (uid 65534)
  // The cleanup through the user's own link removed this file, so it is put back: now only the
  // link's owner differs, and the count goes from 1 to 0.
  qt::write_file(dir_ / "real" / abandoned, "partial");
  ASSERT_EQ(::lchown((dir_ / "linked").c_str(), 65534, 65534), 0);
  EXPECT_EQ(remove_abandoned_update_temporaries(dir_ / "linked"), 0u);
  EXPECT_TRUE(fs::exists(dir_ / "real" / abandoned));
}

TEST_F(UpdaterTest, AVersionThatIsNotNewerIsIgnored) {
  // Against the current 1.4.0 these are the same version, an older one whose last number is higher
  // (9 against 0, but 3 is below 4 first), and a prerelease, which ranks before its own release.
  for (const char* version : {"1.4.0", "1.3.9", "1.4.0-beta.1"}) {
    SCOPED_TRACE(version);
    publish(version);
    auto found = check_for_update(config_);
    ASSERT_THAT(found, IsOk());
    // Not newer is a success without a value, not an error; callers must tell the two apart.
    EXPECT_FALSE(found->has_value());
  }
}

TEST_F(UpdaterTest, NothingUnverifiedIsStaged) {
  // `prepare` publishes and then spoils one thing. `error` is only a part of the expected message,
  // as the full text may hold more, such as the URL.
  struct Row {
    const char* name;
    std::function<void()> prepare;
    const char* error;
  } rows[] = {
      {"tampered data", [&] { publish("2.0.0"); qt::write_file(dir_ / "www" / "release.bin", "the new releasE\n"); },
       "the signature does not match the data"},
      {"tampered data, legacy signature",
       [&] {
         // The legacy signature covers the bytes and not their hash, so it is checked in another
         // way and needs its own tampered case.
         publish("2.0.0", "k", "/release.bin", {}, true);
         qt::write_file(dir_ / "www" / "release.bin", "the new releasE\n");
       },
       "the signature does not match the data"},
      {"tampered trusted comment",
       [&] {
         // Ten characters replace ten, so the file keeps its shape. The signature over the data
         // still matches; only the one that covers the trusted comment fails.
         publish("2.0.0", "k", "/release.bin", [](std::string& s) { s.replace(s.find("quarnhaven"), 10, "quarnHAVEN"); });
       },
       "the trusted comment does not verify"},
      {"wrong key", [&] { publish("2.0.0", "other"); }, "the signature was made with another key"},
      {"truncated download", [&] { publish("2.0.0", "k", "/truncated"); }, "fetching "},
      {"missing release", [&] { publish("2.0.0", "k", "/missing.bin"); }, "status 404"},
      {"over the size limit", [&] { publish("2.0.0"); config_.max_download = 8; }, "more than 8 bytes"},
      {"over the size limit, no length announced",
       [&] {
         publish("2.0.0", "k", "/unsized");
         // The release is 16 bytes, twice the limit. With no length announced, the excess can be
         // noticed only as the bytes arrive.
         config_.max_download = 8;
       },
       "more than 8 bytes"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Two rows lower the limit to 8, so each row starts from the default again.
    config_.max_download = UpdaterConfig().max_download;
    // Restored before `prepare`, because publish signs what is on disk: the tampered rows have to
    // sign the good bytes first and change them afterwards.
    qt::write_file(dir_ / "www" / "release.bin", "the new release\n");
    row.prepare();
    auto found = check_for_update(config_);
    // The check succeeds in each row, even with a bad signature or a missing release; these faults
    // come to light only in the download.
    ASSERT_TRUE(found.ok() && found->has_value());
    auto staged = download_and_stage(config_, **found);
    ASSERT_THAT(staged, ::testing::Not(IsOk()));
    EXPECT_NE(staged.error().find(row.error), std::string::npos) << staged.error();
    // Neither the staged name nor a temporary is left.
    EXPECT_EQ(staging_entries(), std::vector<std::string>{});
  }
}

TEST_F(UpdaterTest, AServerThatNeverAnswersTimesOut) {
  // Accepts connections (the kernel's backlog) but never speaks.
  UniqueFd silent(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(silent.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The kernel completes the connection without an accept, so connecting works and the wait falls
  // in the TLS handshake.
  ASSERT_EQ(::listen(silent.get(), 4), 0);
  socklen_t len = sizeof addr;
  // The socket was bound to port 0, so the kernel chose a free port; it is read back here for the
  // URL.
  ASSERT_EQ(::getsockname(silent.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  config_.endpoints = {"https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/latest.json"};
  config_.timeout = 500ms;
  auto started = std::chrono::steady_clock::now();
  auto found = check_for_update(config_);
  EXPECT_THAT(found, ::testing::Not(IsOk()));
  // Ten times the configured 500 ms: room for a slow machine, yet still far from waiting without
  // end.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST_F(UpdaterTest, OnlyHttpsAndTheTrustedCertificate) {
  publish("2.0.0");
  auto plain = https_get(config_, "http://127.0.0.1/latest.json", 1024);
  ASSERT_THAT(plain, ::testing::Not(IsOk()));
  // The message has to name the scheme, which tells this refusal from a connection that merely
  // failed.
  EXPECT_NE(plain.error().find("only https"), std::string::npos);
  // Without the extra CA file, nothing vouches for the self-signed certificate, so the same
  // endpoint that works elsewhere has to fail.
  config_.ca_file.reset();
  auto untrusted = check_for_update(config_);
  EXPECT_THAT(untrusted, ::testing::Not(IsOk()));
  // The next endpoint is tried when one fails.
  config_.ca_file = dir_ / "cert.pem";
  config_.endpoints = {base_ + "/missing.json", base_ + "/latest.json"};
  auto found = check_for_update(config_);
  ASSERT_THAT(found, IsOk());
  EXPECT_TRUE(found->has_value());
}

TEST_F(UpdaterTest, PagesOfMainMayCheckAndInstallOnly) {
  publish("2.0.0");
  auto app = testing::make_plugin_app({nullptr, nullptr, {}, config_});
  ASSERT_THAT(app, IsOk());
  ASSERT_FALSE(app->start().has_value());
  // The reply renames fields of the description: `notes` becomes `body` and `pub_date` becomes
  // `date`. `currentVersion` comes from the configuration, not from the server.
  EXPECT_EQ(app->call("main", "plugin:updater|check"),
            InvokeResponse::json(R"({"body":"Fixes","currentVersion":"1.4.0","date":"2026-12-01T00:00:00Z","version":"2.0.0"})"));
  auto staged = config_.staging_dir / "quarnhaven-2.0.0.update";
  // This call comes without a check result passed in by the page; the reply gives the path of the
  // staged file.
  EXPECT_EQ(app->call("main", "plugin:updater|download_and_install"),
            InvokeResponse::json(Json::object({{"staged", staged.string()}}).dump()));
  EXPECT_EQ(qt::read_file(staged), "the new release\n");
  // The two halves of download_and_install are refused on their own, even to the window that may
  // call the whole.
  for (const char* command : {"plugin:updater|download", "plugin:updater|install"}) {
    EXPECT_EQ(app->call("main", command), InvokeResponse::error(std::string("Command ") + command + " not allowed by ACL"));
  }
  EXPECT_EQ(app->call("vault", "plugin:updater|check"),
            InvokeResponse::error("Command plugin:updater|check not allowed by ACL"));
}

TEST(UpdaterSettings, TheConfigurationsEndpointAndKey) {
  auto context = manifest::build_app_context(std::make_unique<testing::NoAssets>());
  ASSERT_THAT(context, IsOk());
  auto settings = settings_from_context(*context, nullptr, "/tmp/updates");
  ASSERT_TRUE(settings.updater.has_value());
  // Fatal, because the lines below index the first endpoint.
  ASSERT_EQ(settings.updater->endpoints.size(), 1u);
  EXPECT_TRUE(settings.updater->endpoints[0].starts_with("https://"));
  EXPECT_TRUE(settings.updater->endpoints[0].ends_with("/releases/mac/latest.json"));
  // Shows that the configured key can be parsed, so a damaged key fails here and not at a user's
  // first update.
  EXPECT_THAT(manifest::parse_minisign_public_key(settings.updater->pubkey), IsOk());
  EXPECT_EQ(settings.updater->current_version, context->config.version);
  EXPECT_EQ(settings.deep_link_schemes, std::vector<std::string>{"mailto"});
}

}  // namespace
}  // namespace quarn::fw::plugins
