// fw::CommandTable finds rows by name, and run_command runs each row where it says: inline on the
// main thread, on a task worker, or on the blocking pool; a task the runtime no longer takes is
// answered instead of being dropped silently.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "quarn/fw/command_table.h"
#include "quarn/fw/headless/headless.h"
#include "quarn/testing/matchers.h"

namespace quarn::fw {
namespace {

using headless::Headless;

// Each body answers where it ran, so a row run in the wrong place shows in its answer.
std::string where(const Invoke& call) {
  TaskRuntime& runtime = call.app().task_runtime();
  if (call.app().is_main_thread()) return "main";
  if (!runtime.on_runtime_thread()) return "elsewhere";
  return "runtime";
}

void answer_where(const Invoke& call) { call.responder().resolve(Json(call.command() + "@" + where(call))); }

constexpr CommandRow kRows[] = {
    {"inline", answer_where, Runs::kInline},
    {"task", answer_where, Runs::kTask},
    {"blocking", answer_where, Runs::kBlocking},
    {"inline", [](const Invoke& call) { call.responder().reject("the second row of a name is never run"); }},
};
constexpr CommandTable<CommandRow> kTable{kRows};

static_assert(kTable.rows().size() == 4);

TEST(CommandTable, FindsTheFirstRowOfANameAndNothingForAnUnknownOne) {
  ASSERT_NE(kTable.find("task"), nullptr);
  EXPECT_EQ(kTable.find("task")->runs, Runs::kTask);
  EXPECT_EQ(kTable.find("inline"), &kRows[0]);
  EXPECT_EQ(kTable.find("blocking"), &kRows[2]);
  EXPECT_EQ(kTable.find("missing"), nullptr);
  EXPECT_EQ(kTable.find(""), nullptr);
}

// The runtime the table's tasks go to, owned by the test so that it can be shut down.
struct TableApp {
  TaskRuntime runtime{TaskRuntime::Options{2, 4, std::chrono::milliseconds(1000)}};
  std::optional<Headless> h;

  TableApp() {
    Builder b;
    b.access_check(allow_all_for_tests());
    b.task_runtime(runtime);
    b.invoke_handler([](const Invoke& call) { return run_command(kTable, call.command(), call); });
    auto made = Headless::create(b);
    EXPECT_THAT(made, quarn::testing::IsOk());
    if (made) h.emplace(std::move(made).value());
  }
};

TEST(RunCommand, RunsEachRowWhereItSays) {
  TableApp t;
  ASSERT_TRUE(t.h);
  struct Case {
    const char* command;
    const char* answer;
  };
  for (const Case& c : {Case{"inline", "\"inline@main\""}, Case{"task", "\"task@runtime\""},
                        Case{"blocking", "\"blocking@runtime\""}}) {
    EXPECT_EQ(t.h->call("main", c.command), InvokeResponse::json(c.answer)) << c.command;
  }
  EXPECT_GE(t.runtime.blocking_thread_peak(), 1u);
}

TEST(RunCommand, AnUnknownNameIsLeftToTheCaller) {
  TableApp t;
  ASSERT_TRUE(t.h);
  EXPECT_EQ(t.h->call("main", "missing"), InvokeResponse::error(command_not_found_text("missing")));
}

TEST(RunCommand, TasksAfterTheRuntimeIsShutDownAreAnsweredNotDropped) {
  TableApp t;
  ASSERT_TRUE(t.h);
  t.runtime.shutdown();
  for (const char* command : {"task", "blocking"}) {
    EXPECT_EQ(t.h->call("main", command),
              InvokeResponse::error(std::string("the task runtime is shut down: ") + command + " was not run"))
        << command;
  }
  // An inline row needs no runtime.
  EXPECT_EQ(t.h->call("main", "inline"), InvokeResponse::json("\"inline@main\""));
}

}  // namespace
}  // namespace quarn::fw
