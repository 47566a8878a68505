// The native push module on fakes: the command dispatcher, registration, local notifications and
// clicks, the quit hold and the concealed clipboard, with every timer on a virtual clock.
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "module_fixture.h"
#include "quarn/push/push_key.h"
#include "quarn/testing/matchers.h"

namespace quarn::push {
namespace {

using quarn::testing::IsOk;

using namespace std::chrono_literals;
using testing::ModuleFixture;

// ---------------------------------------------------------------------------------------------------
// Dispatcher

struct DispatchCase {
  // Passed to the fixture to choose whether the module runs as if inside an application bundle.
  bool app_bundle;
  const char* op;
  const char* json;
  // False means the answer comes only after the fixture has let the queues run.
  bool answered_in_call;  // before the module's queues run
  // The whole expected answer, "ok:" with JSON or "err:" with a message. A bare "err:" stands for
  // any error text that is not empty.
  const char* answer;
};

TEST(PushDispatcher, AnswersEachCommandAsTheTableSays) {
  // Names are compared exactly, so Take_tap is not take_tap. Arguments are checked before any work
  // is queued, which is why malformed ones are answered inside the call. A null is reported as a
  // wrong type and an absent field as missing, while an extra field is ignored. The integer
  // 9223372036854775808 is one above the largest 64-bit signed value, so it is refused and not
  // wrapped to a negative one.
  const DispatchCase cases[] = {
      // Outside an application bundle only the clipboard works; unknown names are "unsupported" too.
      {false, "register", "{}", true, "err:unsupported"},
      {false, "pending", "{}", true, "err:unsupported"},
      {false, "no_such", "{}", true, "err:unsupported"},
      {false, "copy_secret", R"({"text":"s","seconds":5.0})", false, "ok:null"},
      {false, "clear_secret_if_unchanged", "{}", false, "ok:null"},
      // Inside one.
      {true, "no_such", "{}", true, "err:unknown command no_such"},
      {true, "Take_tap", "{}", true, "err:unknown command Take_tap"},
      {true, "take_tap", "{}", false, "ok:null"},
      {true, "hold_quit", R"({"on":"yes"})", true, R"(err:invalid type: string "yes", expected a boolean)"},
      {true, "hold_quit", R"({})", true, "err:missing field `on`"},
      {true, "hold_quit", R"({"on":true,"extra":[1]})", false, "ok:null"},
      {true, "quit_to_background", R"({"on":null})", true, "err:invalid type: null, expected a boolean"},
      {true, "quit_ready", "{}", false, "ok:null"},
      {true, "cancel", R"({"ids":[]})", true, "ok:null"},
      {true, "cancel", R"({"ids":[1.5]})", true, "err:invalid type: floating point `1.5`, expected i64"},
      {true, "cancel", R"({"ids":[9223372036854775808]})", true,
       "err:invalid value: integer `9223372036854775808`, expected i64"},
      {true, "schedule", R"({"notifications":null})", true, "err:invalid type: null, expected a sequence"},
      {true, "schedule", R"({"notifications":[{"id":1,"title":"t","at":1}]})", true, "err:missing field `body`"},
      {true, "schedule", R"({"notifications":[]})", false, "ok:null"},
      {true, "copy_secret", R"({"text":"s"})", true, "err:missing field `seconds`"},
      {true, "copy_secret", "not json", true, "err:"},  // the parser's own words follow
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.op) + " " + c.json + (c.app_bundle ? " (app)" : " (bare)"));
    // A new fixture for every row keeps remembered clipboard texts, quit settings and pending work
    // from reaching the next one.
    ModuleFixture f(c.app_bundle);
    auto rx = f.start(c.op, c.json);
    // This must be read before settle(), since afterwards a queued answer would look the same as
    // an immediate one.
    EXPECT_EQ(rx.ready(), c.answered_in_call);
    f.settle();
    std::string got = ModuleFixture::text_of(rx);
    if (std::string(c.answer) == "err:") {
      EXPECT_EQ(got.rfind("err:", 0), 0u) << got;
      EXPECT_GT(got.size(), 4u);
    } else {
      EXPECT_EQ(got, c.answer);
    }
  }
}

TEST(PushDispatcher, EntriesAnswerExactlyOnceThroughTheInstalledModule) {
  ModuleFixture f;
  // The exported entry functions take no module argument and find theirs through this shared
  // setting, so the fixture's module has to be installed first and removed again before the test
  // ends.
  set_shared_push_module(f.module);
  auto answer = fw::bridge_call_start(quarn_push_call, "cancel", Json{{"ids", Json::array({4})}});
  ASSERT_TRUE(answer.ready());
  auto value = std::move(answer).wait();
  ASSERT_TRUE(value && value->ok());
  EXPECT_TRUE(value->value().is_null());
  // Each call hands over a reply context; a count of zero shows that it was given back along with
  // the answer.
  EXPECT_EQ(fw::outstanding_reply_contexts(), 0u);
  // Leaves notification 5 pending, so that the cancel sent later without a module has something it
  // could wrongly remove.
  ASSERT_EQ(f.run("schedule", R"({"notifications":[{"id":5,"title":"t","body":"b","at":1700000100000}]})"),
            "ok:null");
  ASSERT_EQ(f.centre->pending_snapshot().size(), 1u);
  set_shared_push_module(nullptr);
  EXPECT_EQ(shared_push_module(), nullptr);

  // Without a module the entries reach nothing: a call answers "no answer" at once, the others do nothing.
  auto unanswered = fw::bridge_call_start(quarn_push_call, "cancel", Json{{"ids", Json::array({5})}});
  ASSERT_TRUE(unanswered.ready());
  auto none = std::move(unanswered).wait();
  ASSERT_TRUE(none.has_value());
  ASSERT_FALSE(none->ok());
  EXPECT_EQ(none->error(), "no answer");
  quarn_push_start(nullptr, nullptr, nullptr);
  quarn_push_terminate();
  EXPECT_EQ(fw::outstanding_reply_contexts(), 0u);
  f.settle();
  // Notification 5 is still there, so the cancel without a module did not reach the old one.
  EXPECT_EQ(f.centre->pending_snapshot().size(), 1u);
}

// ---------------------------------------------------------------------------------------------------
// Registration

TEST(PushRegistration, CallsWaitingForOneTokenShareOneRequestAndOneAnswer) {
  ModuleFixture f;
  auto a = f.start("register");
  auto b = f.start("register");
  auto c = f.start("register");
  // All three calls are made before the queues run, so they meet while no token has arrived yet.
  f.settle();
  EXPECT_EQ(f.centre->last_authorization_options(), 7u);
  EXPECT_EQ(f.registrar->register_requests(), 1);
  EXPECT_EQ(f.scheduler->pending(), 1u);  // one timer
  ASSERT_TRUE(f.registrar->deliver_token({0x00, 0xab, 0x10, 0xff}));
  std::string first = ModuleFixture::text_of(a);
  EXPECT_EQ(first, ModuleFixture::text_of(b));
  EXPECT_EQ(first, ModuleFixture::text_of(c));
  // Skips the three characters of "ok:" to leave the JSON.
  auto parsed = parse_json(first.substr(3));
  ASSERT_THAT(parsed, IsOk()) << first;
  // Each byte becomes two lower-case digits with its leading zero kept, so 0x00 gives "00" and the
  // four bytes give eight digits.
  EXPECT_EQ((*parsed)["token"], "00ab10ff");
  EXPECT_EQ((*parsed)["environment"], "production");
  // A 32-byte key is 256 bits; at 6 bits a character, base64url without padding needs 43
  // characters.
  EXPECT_EQ((*parsed)["publicKey"].get<std::string>().size(), 43u);
  // The key now stands in the keychain and gives the same public key.
  auto stored = PushKey::loadPublicKey(*f.keychain, *f.bundle);
  ASSERT_THAT(stored, IsOk());
  EXPECT_EQ((*parsed)["publicKey"], base64url_encode(std::span<const std::uint8_t>(stored->data(), 32)));
  // The disarmed timer answers nobody.
  f.scheduler->advance(31s);
  EXPECT_EQ(f.registrar->register_requests(), 1);
}

TEST(PushRegistration, TimesOutAfterThirtySecondsAndAStaleTimerNeverEndsALaterAttempt) {
  ModuleFixture f;
  auto first = f.start("register");
  f.settle();
  f.scheduler->advance(29s);
  EXPECT_EQ(ModuleFixture::text_of(first), "pending");
  // The error ends the attempt one second before its limit, so its timer is left with a due time
  // that falls inside the next attempt.
  f.registrar->deliver_error("no network");
  EXPECT_EQ(ModuleFixture::text_of(first), "err:no network");

  auto second = f.start("register");  // at 29 s: a new attempt with its own timer
  f.settle();
  EXPECT_EQ(f.registrar->register_requests(), 2);
  f.scheduler->advance(1s);  // the first attempt's timer falls due
  EXPECT_EQ(ModuleFixture::text_of(second), "pending");
  // The second attempt began at 29 s, so its limit is 59 s. This step ends at 58 s, where it must
  // still wait, and the next one reaches 59 s exactly.
  f.scheduler->advance(28s);
  EXPECT_EQ(ModuleFixture::text_of(second), "pending");
  f.scheduler->advance(1s);
  EXPECT_EQ(ModuleFixture::text_of(second), "err:timeout");

  // A token after the timeout answers nobody, but the key is still made.
  EXPECT_TRUE(f.keychain->copy_matching(PushKey::item(*f.bundle)).status == keychain::kItemNotFound);
  f.registrar->deliver_token({1, 2});
  EXPECT_TRUE(PushKey::secret(*f.keychain, *f.bundle).value().has_value());
}

TEST(PushRegistration, RefusalsAndKeychainFailuresReachTheCaller) {
  {
    ModuleFixture f;
    // The answer is a granted flag and an optional error text. Without a text the caller hears
    // "denied"; with one, as in the next block, it hears that text.
    f.centre->set_authorization_answer({false, std::nullopt});
    EXPECT_EQ(f.run("register"), "err:denied");
    // A refusal ends the attempt before any token is asked for.
    EXPECT_EQ(f.registrar->register_requests(), 0);
  }
  {
    ModuleFixture f;
    f.centre->set_authorization_answer({false, "the centre is unavailable"});
    EXPECT_EQ(f.run("register"), "err:the centre is unavailable");
  }
  {
    ModuleFixture f;
    f.keychain->script(keychain::Op::kCopyMatching, -34018);
    auto rx = f.start("register");
    f.settle();
    // The token does arrive, but a successful answer also needs the public key, so the keychain's
    // failure becomes the caller's error.
    f.registrar->deliver_token({9});
    EXPECT_EQ(ModuleFixture::text_of(rx), "err:keychain error -34018");
  }
}

TEST(PushRegistration, UnregisterDeletesTheKeySoTheNextRegistrationHasANewOne) {
  ModuleFixture f;
  auto first = f.start("register");
  f.settle();
  f.registrar->deliver_token({1});
  auto key1 = parse_json(ModuleFixture::text_of(first).substr(3)).value()["publicKey"];
  EXPECT_EQ(f.run("unregister"), "ok:null");
  EXPECT_EQ(f.registrar->unregister_requests(), 1);
  EXPECT_FALSE(PushKey::secret(*f.keychain, *f.bundle).value().has_value());
  auto second = f.start("register");
  f.settle();
  // The same token is delivered both times, so the difference checked below can come only from the
  // key.
  f.registrar->deliver_token({1});
  auto key2 = parse_json(ModuleFixture::text_of(second).substr(3)).value()["publicKey"];
  EXPECT_NE(key1, key2);
}

TEST(PushRegistration, HexTokenAndIdentifierReading) {
  EXPECT_EQ(hex_token({}), "");
  // The expected text is 64 characters, "ef" written 32 times: the digits are lower case even
  // though the byte is written 0xEF.
  EXPECT_EQ(hex_token(std::vector<std::uint8_t>(32, 0xEF)), std::string(64, ' ').replace(0, 64, [] {
              std::string s;
              for (int i = 0; i < 32; ++i) s += "ef";
              return s;
            }()));
  // An identifier is one optional sign and at least one digit, with nothing after them, and must
  // fit a signed 64-bit integer. Both limits are accepted and one step beyond either is not.
  // Leading zeros are allowed, so "007" reads as 7 and different texts can give the same number.
  const std::pair<const char*, std::optional<std::int64_t>> ids[] = {
      {"7", 7}, {"+8", 8}, {"-3", -3}, {"x9", std::nullopt}, {"", std::nullopt}, {"+", std::nullopt},
      {"+-1", std::nullopt}, {"1 ", std::nullopt}, {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt}, {"-9223372036854775808", INT64_MIN},
      {"-9223372036854775809", std::nullopt}, {"007", 7},
  };
  for (const auto& [text, want] : ids) EXPECT_EQ(parse_identifier(text), want) << text;
}

// ---------------------------------------------------------------------------------------------------
// Local notifications

TEST(PushLocalNotifications, ScheduleBuildsRequestsAndSkipsThoseTooClose) {
  ModuleFixture f;
  // The fixture's wall clock counts seconds while the "at" field is in milliseconds.
  const double now_ms = *f.wall * 1000.0;
  // The first entry is only 500 ms ahead and is dropped without an error; the second, 2000 ms
  // ahead, is kept. The others vary the sound: an absent or null one means the default, an empty
  // one means silence, and a name selects that sound. The unknown field x is ignored.
  Json list = Json::array({
      Json{{"id", 1}, {"title", "soon"}, {"body", "b"}, {"at", now_ms + 500}},
      Json{{"id", 42}, {"title", "T"}, {"body", "B"}, {"at", now_ms + 2000}, {"path", "mail/inbox"}},
      Json{{"id", -3}, {"title", "quiet"}, {"body", ""}, {"at", now_ms + 60000}, {"sound", ""}},
      Json{{"id", 5}, {"title", "bell"}, {"body", ""}, {"at", now_ms + 60000}, {"sound", "ping"}, {"x", 1}},
      Json{{"id", 6}, {"title", "null sound"}, {"body", ""}, {"at", now_ms + 60000}, {"sound", nullptr}},
  });
  EXPECT_EQ(f.run("schedule", to_compact_json(Json{{"notifications", list}})), "ok:null");
  auto pending = f.centre->pending_snapshot();
  ASSERT_EQ(pending.size(), 4u);
  EXPECT_EQ(pending[0].identifier, "42");
  EXPECT_EQ(pending[0].content.title, "T");
  // The path travels in the notification's user info, where a click later finds it. A notification
  // without a path gets an empty object there, not a null.
  EXPECT_EQ(pending[0].content.user_info, (Json{{"path", "mail/inbox"}}));
  EXPECT_EQ(pending[0].content.sound, notifications::NotificationSound::default_sound());
  ASSERT_TRUE(pending[0].trigger.has_value());
  // The absolute time becomes an interval from now: 2000 ms ahead gives 2.0 seconds, fired once.
  EXPECT_DOUBLE_EQ(pending[0].trigger->interval_seconds, 2.0);
  EXPECT_FALSE(pending[0].trigger->repeats);
  EXPECT_EQ(pending[1].identifier, "-3");
  EXPECT_EQ(pending[1].content.sound, std::nullopt);
  EXPECT_EQ(pending[1].content.user_info, Json::object());
  EXPECT_EQ(pending[2].content.sound, notifications::NotificationSound::named("ping"));
  EXPECT_EQ(pending[3].content.sound, notifications::NotificationSound::default_sound());

  // The identifiers come back as numbers in the order they were added, with the skipped 1 left
  // out.
  EXPECT_EQ(f.run("pending"), "ok:[42,-3,5,6]");
  // Identifier 99 is not pending, and cancelling it is not an error.
  EXPECT_EQ(f.run("cancel", R"({"ids":[-3,5,99]})"), "ok:null");
  EXPECT_EQ(f.run("pending"), "ok:[42,6]");
}

TEST(PushLocalNotifications, ScheduleAnswersAfterEveryAddAndWhateverTheAuthorisation) {
  ModuleFixture f;
  f.centre->set_authorization_answer({false, std::nullopt});
  // Both the authorisation and the add fail here and the command still answers ok, so a caller
  // can't take that answer as proof that a notification will appear.
  f.centre->set_add_error("refused");
  Json list = Json::array({Json{{"id", 1}, {"title", "t"}, {"body", "b"}, {"at", *f.wall * 1000 + 5000}}});
  EXPECT_EQ(f.run("schedule", to_compact_json(Json{{"notifications", list}})), "ok:null");
}

TEST(PushLocalNotifications, PendingLeavesOutIdentifiersThatAreNotIntegers) {
  ModuleFixture f;
  // These go straight to the centre, past the module, since schedule takes integer identifiers.
  // "+8" can be read as a number and is listed as 8.
  for (const char* id : {"7", "+8", "x9", ""}) f.centre->add({id, {}, std::nullopt}, nullptr);
  EXPECT_EQ(f.run("pending"), "ok:[7,8]");
}

// Clicks as the plug-in's callback hears them.
std::vector<std::string>& taps_heard() {
  // The callback is a plain function pointer with no context argument, so it can only record into
  // something static. The list therefore outlives a test and has to be cleared before use.
  static std::vector<std::string> taps;
  return taps;
}
void record_tap(const char* path) { taps_heard().push_back(path); }

TEST(PushTaps, ClicksWaitForTakeTapThenGoStraightToThePages) {
  taps_heard().clear();
  ModuleFixture f;
  f.module->start(record_tap, nullptr, nullptr);
  // Puts a notification on display directly, so user info that schedule would not produce can be
  // tried as well.
  auto show = [&](const std::string& id, Json user_info) {
    notifications::NotificationRequest request{id, {}, std::nullopt};
    request.content.user_info = std::move(user_info);
    f.centre->show(request);
  };
  show("1", Json{{"path", "mail/a"}});
  show("2", Json{{"path", "mail/b"}});
  show("3", Json::object());
  show("4", Json{{"path", 12}});

  ASSERT_TRUE(f.centre->respond("1", std::string(notifications::kDefaultActionIdentifier)));
  ASSERT_TRUE(f.centre->respond("2", std::string(notifications::kDefaultActionIdentifier)));
  ASSERT_TRUE(f.centre->respond("3", std::string(notifications::kDefaultActionIdentifier)));  // no path
  ASSERT_TRUE(f.centre->respond("4", std::string(notifications::kDefaultActionIdentifier)));  // not a text
  // A dismissal is not a click. If it counted, the path of notification 1 would replace that of
  // notification 2 and take_tap would answer mail/a.
  ASSERT_TRUE(f.centre->respond("1", std::string(notifications::kDismissActionIdentifier)));
  f.settle();
  // The callback is installed, yet it stays silent until the pages have asked for a click with
  // take_tap.
  EXPECT_TRUE(taps_heard().empty());
  EXPECT_EQ(f.run("take_tap"), R"(ok:{"path":"mail/b"})");  // the latest click wins
  // Taking the click empties the store, so the same click is not handed out twice.
  EXPECT_EQ(f.run("take_tap"), "ok:null");

  ASSERT_TRUE(f.centre->respond("1", std::string(notifications::kDefaultActionIdentifier)));
  f.settle();
  // After take_tap has been called, a click goes to the callback at once. The empty answer that
  // follows shows it is not kept as well, which would open the page twice.
  EXPECT_EQ(taps_heard(), std::vector<std::string>{"mail/a"});
  EXPECT_EQ(f.run("take_tap"), "ok:null");
}

TEST(PushTaps, NotificationsInFrontAreShownInFullAndOnlyInsideABundle) {
  {
    ModuleFixture f;
    f.module->start(record_tap, nullptr, nullptr);
    f.centre->add({"9", {}, std::nullopt}, nullptr);
    ASSERT_TRUE(f.centre->fire_pending("9"));
    f.settle();
    // The options are the reply of the centre's delegate, so a value here shows that the module
    // was asked. Outside a bundle, below, there is no value at all.
    EXPECT_EQ(f.centre->last_presentation_options(), 27u);
  }
  {
    ModuleFixture f(false);
    f.module->start(record_tap, nullptr, nullptr);
    f.centre->add({"9", {}, std::nullopt}, nullptr);
    ASSERT_TRUE(f.centre->fire_pending("9"));
    f.settle();
    EXPECT_EQ(f.centre->last_presentation_options(), std::nullopt);  // not the centre's delegate
  }
}

// ---------------------------------------------------------------------------------------------------
// Quit hold

struct FakeApplication : ApplicationHost {
  // The hook the module installs. It is empty until then, which is how the tests see whether it
  // was installed. The argument tells whether the system is ending the session.
  std::function<fw::TerminateReply(bool)> decide;
  std::vector<bool> replies;
  // terminate() only counts and does not ask the hook, so a test has to call quit() itself to get
  // the decision.
  int terminations = 0;
  void set_should_terminate(std::function<fw::TerminateReply(bool)> d) override { decide = std::move(d); }
  void reply_to_should_terminate(bool terminate) override { replies.push_back(terminate); }
  void terminate() override { ++terminations; }
};

// Counted in globals because the module's callbacks take no context; QuitFixture sets both back to
// zero, or counts from an earlier test would carry over.
int g_quits = 0;
int g_backgrounds = 0;
void count_quit() { ++g_quits; }
void count_background() { ++g_backgrounds; }

struct QuitFixture : ModuleFixture {
  std::shared_ptr<FakeApplication> app = std::make_shared<FakeApplication>();
  QuitFixture() {
    g_quits = 0;
    g_backgrounds = 0;
    module->start(record_tap, count_quit, count_background);
    module->attach_application(app);
    // Lets work queued by starting and attaching finish before a test looks at the application.
    settle();
  }
  // The hook must have been installed first: calling an empty std::function throws.
  fw::TerminateReply quit(bool system = false) { return app->decide(system); }
};

TEST(PushQuitHold, TheHookIsInstalledOnlyOnceAFeatureIsTurnedOn) {
  QuitFixture f;
  EXPECT_FALSE(f.app->decide);
  EXPECT_EQ(f.run("hold_quit", R"({"on":false})"), "ok:null");
  EXPECT_FALSE(f.app->decide);  // turning the hold off installs nothing
  EXPECT_EQ(f.run("quit_to_background", R"({"on":false})"), "ok:null");
  ASSERT_TRUE(f.app->decide);  // quit-to-background installs even when off
  // With both features off the installed hook lets the quit go ahead at once.
  EXPECT_EQ(f.quit(), fw::TerminateReply::kNow);
}

TEST(PushQuitHold, DecisionTable) {
  struct Case {
    bool to_background, armed, really_quit, system_quit;
    fw::TerminateReply reply;
    int backgrounds, quits;
  };
  using R = fw::TerminateReply;
  // Hiding is considered first and applies when it is turned on and the quit is neither the
  // system's nor a real one. Otherwise an armed hold answers later and calls the quit callback
  // once, and without a hold the quit proceeds. In the fifth row hiding is on but the quit is
  // real, so the hold decides: later, no background call, one quit call.
  const Case cases[] = {
      {false, false, false, false, R::kNow, 0, 0},
      {true, false, false, false, R::kCancel, 1, 0},   // user quit goes to the background
      {true, false, false, true, R::kNow, 0, 0},       // a session's end is never a hide
      {true, false, true, false, R::kNow, 0, 0},       // the tray's real quit is never a hide
      {true, true, true, false, R::kLater, 0, 1},      // ... but the hold still applies
      {true, true, false, true, R::kLater, 0, 1},
      {false, true, false, false, R::kLater, 0, 1},
      {true, true, false, false, R::kCancel, 1, 0},    // background comes first
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.to_background << c.armed << c.really_quit << c.system_quit);
    QuitFixture f;
    // Sent even when the row wants it off, because this command installs the hook in either case
    // and quit() needs it.
    f.run("quit_to_background", c.to_background ? R"({"on":true})" : R"({"on":false})");
    f.run("hold_quit", c.armed ? R"({"on":true})" : R"({"on":false})");
    if (c.really_quit) {
      // Marks the coming quit as a real one and asks the application to terminate. The fake only
      // counts that request, so the decision itself is taken below.
      f.module->terminate();
      f.settle();
      EXPECT_EQ(f.app->terminations, 1);
    }
    EXPECT_EQ(f.quit(c.system_quit), c.reply);
    EXPECT_EQ(g_backgrounds, c.backgrounds);
    EXPECT_EQ(g_quits, c.quits);
  }
}

TEST(PushQuitHold, AHeldQuitEndsWithOneYesFromTheTimerOrQuitReady) {
  QuitFixture f;
  f.run("hold_quit", R"({"on":true})");
  EXPECT_EQ(f.quit(), fw::TerminateReply::kLater);
  f.scheduler->advance(1s);
  EXPECT_EQ(f.quit(), fw::TerminateReply::kLater);  // joins the held request
  // The second request does not call the pages again, since they are already preparing for the
  // first.
  EXPECT_EQ(g_quits, 1);
  // This reaches three seconds after the first request. The second one, made at one second, did
  // not restart the timer.
  f.scheduler->advance(2s);
  // Two requests to quit were held together and one reply settles both.
  EXPECT_EQ(f.app->replies, std::vector<bool>{true});
  EXPECT_EQ(f.run("quit_ready"), "ok:null");  // nothing held any more
  EXPECT_EQ(f.app->replies.size(), 1u);

  // The pages answer first: the timer then does nothing.
  EXPECT_EQ(f.quit(), fw::TerminateReply::kLater);
  f.scheduler->advance(1s);
  // The release comes one second into the hold, before the timer's three seconds are up.
  EXPECT_EQ(f.run("quit_ready"), "ok:null");
  EXPECT_EQ(f.app->replies.size(), 2u);
  // Goes well past the moment the timer was due; another reply here would answer a request that is
  // no longer open.
  f.scheduler->advance(5s);
  EXPECT_EQ(f.app->replies.size(), 2u);
}

TEST(PushQuitHold, ATimerLeftFromAnEarlierHoldNeverReleasesALaterOne) {
  QuitFixture f;
  f.run("hold_quit", R"({"on":true})");
  EXPECT_EQ(f.quit(), fw::TerminateReply::kLater);  // t = 0, timer for t = 3
  f.scheduler->advance(1s);
  f.run("quit_ready");  // released at t = 1
  ASSERT_EQ(f.app->replies.size(), 1u);
  // Brings the clock to t = 2, so the next hold starts while the first hold's timer is still one
  // second away.
  f.scheduler->advance(1s);
  EXPECT_EQ(f.quit(), fw::TerminateReply::kLater);  // t = 2, a new hold, timer for t = 5
  EXPECT_EQ(g_quits, 2);
  f.scheduler->advance(1s);  // t = 3: the first hold's timer
  EXPECT_EQ(f.app->replies.size(), 1u) << "a stale timer released the later hold";
  f.scheduler->advance(2s);  // t = 5
  // The later hold still ends by its own timer, three seconds after it began.
  EXPECT_EQ(f.app->replies.size(), 2u);
}

// ---------------------------------------------------------------------------------------------------
// Concealed clipboard

TEST(PushClipboard, ACopyIsConcealedAndClearedWhenUnchanged) {
  ModuleFixture f;
  EXPECT_EQ(f.run("copy_secret", R"({"seconds":30.0,"text":"hunter2"})"), "ok:null");
  EXPECT_EQ(f.board->string_for(pasteboard::kStringType), "hunter2");
  // The concealed type is a second entry beside the text, which itself stays there for pasting.
  EXPECT_EQ(f.board->string_for(pasteboard::kConcealedType), "");
  // Stops one second short of the thirty, so the pair of checks pins down the moment of clearing.
  f.scheduler->advance(29s);
  EXPECT_EQ(f.board->string_for(pasteboard::kStringType), "hunter2");
  f.scheduler->advance(1s);
  EXPECT_TRUE(f.board->empty());
}

TEST(PushClipboard, Sequences) {
  {  // Something else copied meanwhile: nothing is cleared.
    ModuleFixture f;
    f.run("copy_secret", R"({"seconds":30.0,"text":"a"})");
    f.board->copy_from_elsewhere("mine");
    f.scheduler->advance(30s);
    EXPECT_EQ(f.board->string_for(pasteboard::kStringType), "mine");
    // The command follows the same rule as the timer and leaves a text copied from elsewhere
    // alone.
    EXPECT_EQ(f.run("clear_secret_if_unchanged"), "ok:null");
    EXPECT_EQ(f.board->string_for(pasteboard::kStringType), "mine");
  }
  {  // Two copies five seconds apart: the second is cleared thirty seconds after it, not before.
    ModuleFixture f;
    f.run("copy_secret", R"({"seconds":30.0,"text":"first"})");
    f.scheduler->advance(5s);
    f.run("copy_secret", R"({"seconds":30.0,"text":"second"})");
    // The clock is now at 30 s, when the first copy's timer is due. It must not clear the second
    // text, whose own time is 5 s + 30 s = 35 s.
    f.scheduler->advance(25s);
    EXPECT_EQ(f.board->string_for(pasteboard::kStringType), "second");
    f.scheduler->advance(5s);
    EXPECT_TRUE(f.board->empty());
  }
  {  // Cleared at once by the command; the later timer finds a newer clipboard and leaves it.
    ModuleFixture f;
    f.run("copy_secret", R"({"seconds":30.0,"text":"a"})");
    EXPECT_EQ(f.run("clear_secret_if_unchanged"), "ok:null");
    EXPECT_TRUE(f.board->empty());
    // Fills the clipboard again before the first copy's timer is due, so a timer that cleared
    // without looking would be noticed.
    f.board->copy_from_elsewhere("later");
    f.scheduler->advance(30s);
    EXPECT_EQ(f.board->string_for(pasteboard::kStringType), "later");
  }
  {  // Zero or negative seconds: cleared on the next turn of the main queue.
    ModuleFixture f;
    auto rx = f.start("copy_secret", R"({"seconds":-5.0,"text":"a"})");
    // No step of the clock is asked for here, so a delay of -5 seconds has to count as already
    // due.
    f.scheduler->run_until_idle();
    EXPECT_TRUE(f.board->empty());
  }
  {  // Nothing remembered: the clipboard is left alone.
    ModuleFixture f;
    f.board->copy_from_elsewhere("x");
    EXPECT_EQ(f.run("clear_secret_if_unchanged"), "ok:null");
    EXPECT_EQ(f.board->string_for(pasteboard::kStringType), "x");
  }
}

TEST(PushClipboard, AnEnormousDelayIsHeldAtItsLimitInsteadOfOverflowingTheClock) {
  ModuleFixture f;
  // 1e300 seconds is far more than the clock's integer type can hold, and converting such a number
  // directly is undefined in C++, so the delay has to be limited before the conversion.
  EXPECT_EQ(f.run("copy_secret", R"({"seconds":1e300,"text":"a"})"), "ok:null");
  ASSERT_TRUE(f.scheduler->next_due().has_value());
  // The exact limit is left open; it must only lie more than a year ahead. An overflow could have
  // put the due time in the past.
  EXPECT_GT(*f.scheduler->next_due(), std::chrono::hours(24 * 365));
  // The text is still there, so the huge delay was not treated as one that had already run out.
  EXPECT_EQ(f.board->string_for(pasteboard::kStringType), "a");
}

}  // namespace
}  // namespace quarn::push
