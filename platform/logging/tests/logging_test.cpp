/*
 * Checks the logger and its sinks by reading back what they wrote: records from the memory sink,
 * bytes from files for the stream sink. Standard error is pointed at a file for one test and
 * restored before that file is read.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "quarn/logging/journal_log.h"
#include "quarn/logging/log.h"
#include "quarn/logging/memory_log.h"
#include "quarn/testing/files.h"
#include "quarn/testing/temp_dir.h"

namespace quarn::logging {
namespace {

// Points a descriptor at a file for the scope.
class Redirect {
 public:
  // saved_ is a second descriptor for the original target, kept so that the destructor can put it
  // back.
  Redirect(int fd, const std::filesystem::path& file) : fd_(fd), saved_(::dup(fd)) {
    FILE* f = std::fopen(file.c_str(), "w");
    ::dup2(::fileno(f), fd);
    // fd now refers to the open file by itself, so closing the stream does not end the
    // redirection.
    std::fclose(f);
  }
  ~Redirect() {
    ::dup2(saved_, fd_);
    ::close(saved_);
  }

 private:
  int fd_;
  int saved_;
};

TEST(Logging, LoggerStampsSubsystemCategoryAndLevel) {
  // The test keeps its own reference to the sink that the logger shares, to read the records
  // afterwards.
  auto sink = std::make_shared<MemoryLogSink>();
  Logger log(sink, "com.quarnhaven.app", "vault-unlock");
  log.info("made a key");
  log.error("no key (?)");
  // The percent sign must come through unchanged, since the message is text and not a format.
  log.log(Level::kFault, "100% gone");
  auto records = sink->records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].subsystem, "com.quarnhaven.app");
  EXPECT_EQ(records[0].category, "vault-unlock");
  EXPECT_EQ(records[0].level, Level::kInfo);
  EXPECT_EQ(records[1].level, Level::kError);
  EXPECT_EQ(records[1].message, "no key (?)");
  EXPECT_EQ(records[2].message, "100% gone");
}

TEST(Logging, LoggerWithoutSinkDropsMessages) {
  Logger log;
  log.error("nowhere");  // must simply not crash
  EXPECT_EQ(log.subsystem(), "");
}

TEST(Logging, StreamSinkWritesWholeLinesFromManyThreads) {
  quarn::testing::TempDir tmp;
  auto file = tmp.path() / "log.txt";
  {
    // The sink borrows the descriptor without closing it, so the file stays open until the threads
    // have been joined.
    FILE* f = std::fopen(file.c_str(), "w");
    Logger log(stream_log_sink(::fileno(f)), "sub", "cat");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 50; ++i) log.info(std::string(200, 'x'));
      });
    }
    for (auto& t : threads) t.join();
    std::fclose(f);
  }
  std::string text = quarn::testing::read_file(file);
  std::string line = "sub [cat] info: " + std::string(200, 'x') + "\n";
  // Four threads with 50 messages give 200 lines of 217 bytes (16 of prefix, 200 of x, one
  // newline), 43400 bytes in all.
  ASSERT_EQ(text.size(), 200 * line.size());
  // Stepping by whole lines shows that no two writes were mixed.
  for (std::size_t at = 0; at < text.size(); at += line.size()) ASSERT_EQ(text.substr(at, line.size()), line);
}

TEST(Logging, WithoutAJournalSocketRecordsGoToStandardError) {
  quarn::testing::TempDir tmp;
  auto file = tmp.path() / "stderr.txt";
  {
    Redirect redirect(STDERR_FILENO, file);
    // The temporary directory is new and has no such entry, so the stream sink is chosen.
    Logger log(journal_or_stderr_log_sink((tmp.path() / "no-socket").string()), "com.quarnhaven.app", "ble");
    log.error("service not added: gone");
  }
  EXPECT_EQ(quarn::testing::read_file(file), "com.quarnhaven.app [ble] error: service not added: gone\n");
}

TEST(Logging, JournalPrioritiesFollowTheLevels) {
  EXPECT_EQ(journal_priority(Level::kDebug), 7);
  EXPECT_EQ(journal_priority(Level::kInfo), 6);
  EXPECT_EQ(journal_priority(Level::kDefault), 5);
  EXPECT_EQ(journal_priority(Level::kError), 3);
  EXPECT_EQ(journal_priority(Level::kFault), 2);
}

}  // namespace
}  // namespace quarn::logging
