/*
 * Checks the helpers that other tests build on: temporary folders, file access, environment
 * overrides, scripted failures, matchers and thread counts. Helpers that clean up at the end of a
 * scope are tested by closing a block and looking at what is left. Scripted failures are tested by
 * calling past the point where they are used up, which shows that normal behaviour returns.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "quarn/base/result.h"
#include "quarn/testing/failure_script.h"
#include "quarn/testing/matchers.h"
#include "quarn/testing/files.h"
#include "quarn/testing/scoped_env.h"
#include "quarn/testing/scripted_file_ops.h"
#include "quarn/testing/temp_dir.h"
#include "quarn/testing/threads.h"

namespace quarn::testing {
namespace {

TEST(TempDirTest, IsRemovedWithItsContentsEvenWhenLocked) {
  std::filesystem::path kept;
  {
    TempDir dir("quarn-testing");
    // The path is copied out because the object is gone when the removal is checked.
    kept = dir.path();
    write_file(dir / "a/b/c.txt", "x");
    // With mode 0, an ordinary user can neither list nor enter the folder, so its contents can be
    // removed only after access is given back.
    ASSERT_EQ(::chmod((dir / "a").c_str(), 0), 0);
    EXPECT_TRUE(std::filesystem::is_directory(kept));
  }
  EXPECT_FALSE(std::filesystem::exists(kept));
}

TEST(FilesTest, WriteReadAndMode) {
  TempDir dir;
  // The length keeps the zero byte; without it the text would end after "a".
  write_file(dir / "f", std::string("a\0b", 3));
  EXPECT_EQ(read_file(dir / "f"), std::string("a\0b", 3));
  ::chmod((dir / "f").c_str(), 0640);
  // Only the permission bits are compared; a raw st_mode would also carry the file type.
  EXPECT_EQ(mode_of(dir / "f"), 0640u);
}

TEST(ScopedEnvTest, RestoresSetAndUnsetStates) {
  ::setenv("QUARN_TESTING_VAR", "before", 1);
  {
    // nullopt unsets the variable. The inner scope must restore that unset state and not an empty
    // string, and the outer one must bring back "before".
    ScopedEnv env("QUARN_TESTING_VAR", std::nullopt);
    EXPECT_EQ(std::getenv("QUARN_TESTING_VAR"), nullptr);
    {
      ScopedEnv inner("QUARN_TESTING_VAR", "inner");
      EXPECT_STREQ(std::getenv("QUARN_TESTING_VAR"), "inner");
    }
    EXPECT_EQ(std::getenv("QUARN_TESTING_VAR"), nullptr);
  }
  EXPECT_STREQ(std::getenv("QUARN_TESTING_VAR"), "before");
  ::unsetenv("QUARN_TESTING_VAR");
}

TEST(FailureScriptTest, OutcomesAreUsedUpInOrder) {
  FailureScript<int, std::string> script;
  // The last argument is how often the outcome is given, so "first" comes twice before "then".
  script.script(1, "first", 2);
  script.script(1, "then");
  // A key with nothing scripted gives nullopt and uses up nothing that belongs to key 1.
  EXPECT_EQ(script.take(2), std::nullopt);
  EXPECT_EQ(script.take(1), "first");
  EXPECT_EQ(script.take(1), "first");
  EXPECT_EQ(script.take(1), "then");
  EXPECT_EQ(script.take(1), std::nullopt);
  // A count of -1 never runs out.
  script.script(3, "always", -1);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(script.take(3), "always");
}

TEST(ScriptedFileOpsTest, FailsOnlyMatchingCallsAndCountsThem) {
  TempDir dir;
  ScriptedFileOps ops;
  ops.fail(ScriptedFileOps::Step::kFsync, EIO, 1, ".tmp");
  const auto tmp = (dir / "x.tmp").string();
  const auto other = (dir / "y").string();
  int a = ops.open(tmp.c_str(), O_WRONLY | O_CREAT, 0600);
  int b = ops.open(other.c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  // The path of b does not match ".tmp", so this call succeeds and leaves the scripted failure for
  // a.
  EXPECT_EQ(ops.fsync(b), 0);
  // Cleared first, so that EIO can only come from the next call.
  errno = 0;
  EXPECT_EQ(ops.fsync(a), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(ops.fsync(a), 0);  // used up
  // The scripted failure counts as a call too: one for b and two for a.
  EXPECT_EQ(ops.calls(ScriptedFileOps::Step::kFsync), 3);
  ops.limit_writes(2);
  // A limited write is a short one, 2 bytes of 6, and not an error.
  EXPECT_EQ(ops.write(a, "abcdef", 6), 2);
  ops.close(a);
  ops.close(b);
  EXPECT_EQ(ops.opened_paths(), (std::vector<std::string>{tmp, other}));
}

TEST(MatchersTest, IsOkPrintsTheErrorOfAFailedResult) {
  Status good;
  Result<int> value = 4;
  Result<int> bad = fail("the disk is full");
  EXPECT_THAT(good, IsOk());
  EXPECT_THAT(value, IsOk());
  EXPECT_THAT(bad, ::testing::Not(IsOk()));
  ::testing::StringMatchResultListener listener;
  EXPECT_FALSE(::testing::ExplainMatchResult(IsOk(), bad, &listener));
  EXPECT_EQ(listener.str(), "the error is \"the disk is full\"");

  enum class Kind { kLocked = 2 };
  // This error type has no text of its own, so the matcher falls back to the enumerator's number.
  Result<int, Kind> typed = Kind::kLocked;
  ::testing::StringMatchResultListener typed_listener;
  EXPECT_FALSE(::testing::ExplainMatchResult(IsOk(), typed, &typed_listener));
  EXPECT_EQ(typed_listener.str(), "the error is \"error kind 2\"");

  EXPECT_THAT(bad, IsError("the disk is full"));
  EXPECT_THAT(bad, IsError(::testing::HasSubstr("full")));
  // A success must not match even when any error text would do.
  EXPECT_THAT(value, ::testing::Not(IsError(::testing::_)));
}

TEST(ThreadsTest, ANamedThreadIsCountedUntilJoined) {
  EXPECT_EQ(threads_named("quarn-t-count"), 0);
  std::mutex mu;
  std::condition_variable cv;
  bool named = false;
  bool release = false;
  std::thread worker([&] {
    ::pthread_setname_np(::pthread_self(), "quarn-t-count");
    // The name is set before `named` becomes true, so the main thread cannot count too early. The
    // wait below gives up the mutex while keeping the thread alive.
    std::unique_lock lock(mu);
    named = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return named; });
  }
  EXPECT_EQ(threads_named("quarn-t-count"), 1);
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  // The thread has to be joined before the last count, or it might still be listed.
  worker.join();
  EXPECT_EQ(threads_named("quarn-t-count"), 0);
}

}  // namespace
}  // namespace quarn::testing
