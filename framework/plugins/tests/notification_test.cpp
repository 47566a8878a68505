// The notification permission and notifications against the in-memory centre.
#include <gtest/gtest.h>

#include "plugin_app.h"
#include "quarn/notifications/memory_notification_center.h"
#include "quarn/testing/matchers.h"

namespace quarn::fw::plugins {
namespace {

using quarn::testing::IsOk;

using notifications::MemoryNotificationCenter;

// Calls the notification commands as the page of "main" would, against an in-memory centre that
// the test and the application share. The test sets the centre's answers and errors directly and
// reads its pending and delivered lists to see what a call did. A notification waits as pending
// until fire_pending delivers it, so get_pending and get_active show two separate stages. SetUp
// starts an application for each test, and the test without a centre replaces it.
class NotificationTest : public ::testing::Test {
 protected:
  void SetUp() override { start(std::make_shared<MemoryNotificationCenter>()); }

  void start(std::shared_ptr<MemoryNotificationCenter> center) {
    // The test keeps a reference to the centre the application gets, so a change made through
    // center_ is seen by the next call.
    center_ = center;
    // The former application is destroyed before the next one is built, so the two never exist
    // together.
    app_.reset();
    auto app = testing::make_plugin_app({nullptr, center, {}});
    ASSERT_THAT(app, IsOk());
    app_.emplace(std::move(*app));
    ASSERT_FALSE(app_->start().has_value());
  }

  InvokeResponse call(const std::string& command, Json args = Json::object()) {
    return app_->call("main", "plugin:notification|" + command, std::move(args));
  }

  std::shared_ptr<MemoryNotificationCenter> center_;
  std::optional<headless::Headless> app_;
};

TEST_F(NotificationTest, PermissionIsUndecidedUntilRequestedThenTheCentresAnswer) {
  // The undecided state has two forms: null here, and "prompt" from permission_state.
  EXPECT_EQ(call("is_permission_granted"), InvokeResponse::json("null"));
  EXPECT_EQ(call("permission_state"), InvokeResponse::json("\"prompt\""));

  center_->set_authorization_answer({false, std::nullopt});
  EXPECT_EQ(call("request_permission"), InvokeResponse::json("\"denied\""));
  EXPECT_EQ(center_->last_authorization_options(),
            notifications::kAuthorizationAlert | notifications::kAuthorizationSound | notifications::kAuthorizationBadge);
  EXPECT_EQ(call("is_permission_granted"), InvokeResponse::json("false"));

  // An earlier denial is not final: a second request asks the centre again and its new answer
  // replaces the old one.
  center_->set_authorization_answer({true, std::nullopt});
  EXPECT_EQ(call("request_permission"), InvokeResponse::json("\"granted\""));
  EXPECT_EQ(call("is_permission_granted"), InvokeResponse::json("true"));
  // The same state as permission_state gives, but wrapped in an object under "display".
  EXPECT_EQ(call("check_permissions"), InvokeResponse::json("{\"display\":\"granted\"}"));
}

TEST_F(NotificationTest, NotifyShowsOnTheCentreAndCanBeListedAndRemoved) {
  ASSERT_EQ(call("notify", {{"options", {{"id", 7}, {"title", "New mail"}, {"body", "From Ana"}, {"group", "inbox"}}}}),
            InvokeResponse::json("null"));
  // The numeric id 7 serves as the string "7" in the centre, and get_active turns it back into a
  // number.
  ASSERT_TRUE(center_->fire_pending("7"));
  auto shown = center_->delivered_snapshot();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].request.content.title, "New mail");
  EXPECT_EQ(shown[0].request.content.body, "From Ana");
  EXPECT_EQ(shown[0].request.content.thread_identifier, "inbox");
  // No "silent" option was given, so the notification gets a sound. The silent entry of the batch
  // test gets none.
  EXPECT_TRUE(shown[0].request.content.sound.has_value());

  // The group reached the centre as the thread identifier but is not part of this answer.
  EXPECT_EQ(call("get_active"), InvokeResponse::json("[{\"body\":\"From Ana\",\"id\":7,\"title\":\"New mail\"}]"));
  EXPECT_EQ(call("remove_active", {{"notifications", Json::array({Json{{"id", 7}}})}}), InvokeResponse::json("null"));
  EXPECT_TRUE(center_->delivered_snapshot().empty());
}

TEST_F(NotificationTest, BatchAddsEachAndCancelRemovesPending) {
  ASSERT_EQ(call("batch", {{"notifications", Json::array({Json{{"id", 1}, {"title", "a"}, {"silent", true}},
                                                          Json{{"id", 2}, {"title", "b"}}})}}),
            InvokeResponse::json("null"));
  auto pending = center_->pending_snapshot();
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_FALSE(pending[0].content.sound.has_value());
  // cancel takes bare ids, while remove_active takes objects that hold an id.
  EXPECT_EQ(call("cancel", {{"notifications", Json::array({1})}}), InvokeResponse::json("null"));
  pending = center_->pending_snapshot();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].identifier, "2");
  // The second entry was sent without a body and is listed with an empty one.
  EXPECT_EQ(call("get_pending"), InvokeResponse::json("[{\"body\":\"\",\"id\":2,\"title\":\"b\"}]"));
}

TEST_F(NotificationTest, BadOptionsAndCentreFailuresAreErrors) {
  // The rows go from a missing object to a wrong field. In the last, 1LL << 40 is 1099511627776,
  // beyond the i32 maximum of 2147483647, and must be refused rather than cut to fit.
  struct Row {
    Json args;
    const char* error_part;
  } rows[] = {
      {Json::object(), "missing required key options"},
      {{{"options", "text"}}, "expected an object"},
      {{{"options", {{"title", 5}}}}, "expected a string"},
      {{{"options", {{"id", 1LL << 40}}}}, "expected i32"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.args.dump());
    auto answer = call("notify", row.args);
    EXPECT_EQ(answer.kind, InvokeResponse::Kind::kError);
    EXPECT_NE(answer.text.find(row.error_part), std::string::npos) << answer.text;
  }
  // Checked before the centre's own failure is set up, so it shows that the bad options alone left
  // nothing pending.
  EXPECT_TRUE(center_->pending_snapshot().empty());

  center_->set_add_error("the centre refused");
  EXPECT_EQ(call("notify", {{"options", {{"title", "x"}}}}), InvokeResponse::error("the centre refused"));
}

TEST_F(NotificationTest, WithoutACentreNothingIsGrantedOrShown) {
  // Replaces the application from SetUp with one that has a null centre. center_ still points to
  // the earlier centre, which plays no part here.
  app_.reset();
  auto app = testing::make_plugin_app({});
  ASSERT_THAT(app, IsOk());
  app_.emplace(std::move(*app));
  ASSERT_FALSE(app_->start().has_value());
  // The answer is false, not null: without a centre the permission counts as refused rather than
  // undecided.
  EXPECT_EQ(call("is_permission_granted"), InvokeResponse::json("false"));
  EXPECT_EQ(call("request_permission"), InvokeResponse::json("\"denied\""));
  EXPECT_EQ(call("notify", {{"options", {{"title", "x"}}}}), InvokeResponse::error("notifications are not available"));
}

TEST_F(NotificationTest, OnlyTheMainWindowIsGranted) {
  for (const char* window : {"vault", "present"}) {
    EXPECT_EQ(app_->call(window, "plugin:notification|notify", {{"options", {{"title", "x"}}}}),
              InvokeResponse::error("Command plugin:notification|notify not allowed by ACL"));
  }
  EXPECT_TRUE(center_->pending_snapshot().empty());
}

}  // namespace
}  // namespace quarn::fw::plugins
