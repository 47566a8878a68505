#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "quarn/fw/headless/headless.h"
#include "quarn/testing/matchers.h"

namespace quarn::fw {
namespace {

using quarn::testing::IsOk;

using namespace std::chrono_literals;
using headless::Headless;
using headless::HeadlessBackend;

// Every answer one save_file_dialog callback got, as text.
struct Answers {
  std::mutex mu;
  std::vector<std::string> seen;
  SaveDialogCallback callback() {
    return [this](SaveDialogResult r) {
      std::lock_guard lock(mu);
      seen.push_back(!r.ok() ? "error: " + r.error() : r->has_value() ? (*r)->string() : "cancelled");
    };
  }
  std::vector<std::string> get() {
    std::lock_guard lock(mu);
    return seen;
  }
};

SaveDialogOptions options(std::string parent = "main") {
  return SaveDialogOptions{std::move(parent), "Export everything", "quarnhaven-export.zip", {}, std::nullopt};
}

Headless make() {
  Builder b;
  return std::move(Headless::create(b)).value();
}

TEST(SaveDialog, AWorkerWaitingOnAnOpenDialogIsAnsweredCancelledWhenTheLoopEnds) {
  auto h = make();
  h.backend().hold_save_dialogs(true);
  std::promise<SaveDialogResult> result;
  auto future = result.get_future();
  App app = h.app();
  std::thread worker([&] { result.set_value(app.save_file_dialog_blocking(options())); });
  ASSERT_TRUE(h.pump_until([&] { return h.backend().open_save_dialogs() == 1; }));

  ASSERT_THAT(app.exit(0), IsOk());
  ASSERT_TRUE(h.pump_until([&] { return h.backend().loop_ended(); }));
  bool answered = future.wait_for(5s) == std::future_status::ready;
  // Without the answer at loop end the worker would wait for ever; free it so the test can end.
  if (!answered) h.backend().answer_open_save_dialog(fail("released by the test"));
  worker.join();
  ASSERT_TRUE(answered) << "the worker was still waiting after the loop ended";
  SaveDialogResult got = future.get();
  ASSERT_THAT(got, IsOk());
  EXPECT_FALSE(got->has_value());

  // The backend's dialog answers late: nobody hears it.
  EXPECT_TRUE(h.backend().answer_open_save_dialog(std::optional<std::filesystem::path>("/tmp/late.zip")));
}

TEST(SaveDialog, EveryPendingDialogIsAnsweredExactlyOnceAtLoopEnd) {
  auto h = make();
  h.backend().hold_save_dialogs(true);
  App app = h.app();
  Answers first, second, queued;
  app.save_file_dialog(options(), first.callback());   // on the main thread: open now
  app.save_file_dialog(options(), second.callback());  // open now too
  std::thread([&] { app.save_file_dialog(options("vault"), queued.callback()); }).join();  // posted, not shown
  ASSERT_EQ(h.backend().open_save_dialogs(), 2u);
  ASSERT_TRUE(h.backend().answer_open_save_dialog(std::optional<std::filesystem::path>("/tmp/a.zip")));

  // The loop ends with the show of the third still queued: the queue is dropped unrun.
  h.backend().quit_impl(0);
  ASSERT_TRUE(h.pump_until([&] { return !queued.get().empty(); }, 2s));

  EXPECT_EQ(first.get(), std::vector<std::string>{"/tmp/a.zip"});
  EXPECT_EQ(second.get(), std::vector<std::string>{"cancelled"});
  EXPECT_EQ(queued.get(), std::vector<std::string>{"cancelled"});
  EXPECT_EQ(h.backend().save_dialogs().size(), 2u);  // the queued one was never shown

  // A late answer to the one still open on the backend side changes nothing.
  EXPECT_TRUE(h.backend().answer_open_save_dialog(std::optional<std::filesystem::path>("/tmp/b.zip")));
  EXPECT_EQ(second.get(), std::vector<std::string>{"cancelled"});

  // Asked after the loop's end, from the main thread or a worker: an error at once.
  Answers after;
  app.save_file_dialog(options(), after.callback());
  EXPECT_EQ(after.get(), std::vector<std::string>{"error: the event loop has ended"});
  auto blocking = std::async(std::launch::async, [&] { return app.save_file_dialog_blocking(options()); });
  ASSERT_EQ(blocking.wait_for(5s), std::future_status::ready);
  SaveDialogResult late = blocking.get();
  ASSERT_THAT(late, ::testing::Not(IsOk()));
  EXPECT_EQ(late.error(), "the event loop has ended");
}

TEST(SaveDialog, ShutdownWithoutALoopAnswersPendingDialogsCancelled) {
  Builder b;
  auto backend = std::make_shared<HeadlessBackend>();
  auto app = b.build(backend);
  ASSERT_THAT(app, IsOk());
  backend->hold_save_dialogs(true);
  Answers answers;
  app->save_file_dialog(options(), answers.callback());
  EXPECT_TRUE(answers.get().empty());
  app->shutdown();
  EXPECT_EQ(answers.get(), std::vector<std::string>{"cancelled"});
  EXPECT_TRUE(backend->answer_open_save_dialog(std::optional<std::filesystem::path>("/tmp/late.zip")));
  EXPECT_EQ(answers.get(), std::vector<std::string>{"cancelled"});
}

TEST(SaveDialog, AFailingBackendAnswersItsErrorOnce) {
  auto h = make();
  h.backend().fail("save_dialog", "no portal", std::nullopt, 1);
  Answers answers;
  h.app().save_file_dialog(options(), answers.callback());
  h.run_pending();
  EXPECT_EQ(answers.get(), std::vector<std::string>{"error: no portal"});
}

using ShutdownDeathTest = ::testing::Test;

TEST(ShutdownDeathTest, ShutdownOffTheMainThreadEndsTheProcessWithAMessage) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Builder b;
        auto h = std::move(Headless::create(b)).value();
        App app = h.app();
        std::thread([app] { app.shutdown(); }).join();
      },
      "App::shutdown must be called on the main thread");
}

}  // namespace
}  // namespace quarn::fw
