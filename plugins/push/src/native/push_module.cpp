/*
 * Carries out the push plug-in's commands and reacts to the system's callbacks. A command comes
 * through quarn_push_call to PushModule::call, which decodes the arguments on the caller's thread
 * and posts most of the work to the main queue, where the state in Impl is used without a lock.
 * Registration, the quit hold and the clipboard copy each start a timer and give it a number
 * (attempt, generation, change count), so that a timer overtaken by events does nothing. Callbacks
 * such as did_register and should_terminate work on the same state.
 */
#include "quarn/push/push_module.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <deque>
#include <limits>
#include <mutex>

#include "quarn/base/base64url.h"
#include "quarn/base/files.h"
#include "quarn/base/json.h"
#include "quarn/base/module_slot.h"
#include "quarn/base/no_destructor.h"
#include "quarn/dispatch/group.h"
#include "quarn/fw/tasks.h"
#include "quarn/push/plist.h"
#include "quarn/push/push_key.h"

namespace quarn::push {
namespace {

using notifications::NotificationContent;
using notifications::NotificationRequest;
using notifications::NotificationSound;
using notifications::TimeIntervalTrigger;

constexpr std::string_view kUnsupported = "unsupported";

// Longest delay a timer is given: a page's "seconds" or "at" far out (or infinite) must not overflow
// the clock's nanoseconds. About 31 years.
constexpr double kMaxDelaySeconds = 1e9;

dispatch::Duration seconds_delay(double seconds) {
  if (!(seconds > 0)) return dispatch::Duration::zero();  // negative and NaN count as 0
  // 1e9 seconds are 1e18 nanoseconds, under the signed 64-bit limit of about 9.2e18.
  if (seconds > kMaxDelaySeconds) seconds = kMaxDelaySeconds;
  return std::chrono::duration_cast<dispatch::Duration>(std::chrono::duration<double>(seconds));
}

double system_now_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// ---- argument records, decoded as the system's decoder would: unknown keys ignored, a missing key or
// a wrong JSON type is a failure with a description.

std::string type_name(const Json& v) {
  if (v.is_null()) return "null";
  if (v.is_boolean()) return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
  if (v.is_number_integer()) return "integer `" + v.dump() + "`";
  if (v.is_number_float()) return "floating point `" + to_response_json(v) + "`";
  if (v.is_string()) return "string " + to_response_json(v);
  if (v.is_array()) return "a sequence";
  return "a map";
}

// A 5 where a flag is expected gives: invalid type: integer `5`, expected a boolean.
std::string invalid_type(const Json& v, std::string_view expected) {
  return "invalid type: " + type_name(v) + ", expected " + std::string(expected);
}

Result<Json> parse_object(std::string_view json) {
  auto parsed = parse_json(json);
  if (!parsed) return fail(parsed.error());
  if (!parsed->is_object()) return fail(invalid_type(*parsed, "a map"));
  return std::move(parsed).value();
}

// The pointer leads into `object`, which must outlive it. A key that holds null is found, not
// missing, and then fails the caller's type check.
Result<const Json*> field(const Json& object, std::string_view key) {
  auto it = object.find(std::string(key));
  if (it == object.end()) return fail("missing field `" + std::string(key) + "`");
  return &*it;
}

Result<bool> bool_field(const Json& object, std::string_view key) {
  QUARN_TRY(auto v, field(object, key));
  if (!v->is_boolean()) return fail(invalid_type(*v, "a boolean"));
  return v->get<bool>();
}

Result<std::string> string_value(const Json& v) {
  if (!v.is_string()) return fail(invalid_type(v, "a string"));
  return v.get<std::string>();
}

Result<std::string> string_field(const Json& object, std::string_view key) {
  QUARN_TRY(auto v, field(object, key));
  return string_value(*v);
}

// Absent or null: none.
Result<std::optional<std::string>> optional_string_field(const Json& object, std::string_view key) {
  auto it = object.find(std::string(key));
  if (it == object.end() || it->is_null()) return std::optional<std::string>();
  QUARN_TRY(auto text, string_value(*it));
  return std::optional<std::string>(std::move(text));
}

Result<double> number_value(const Json& v) {
  if (!v.is_number()) return fail(invalid_type(v, "f64"));
  return v.get<double>();
}

Result<double> number_field(const Json& object, std::string_view key) {
  QUARN_TRY(auto v, field(object, key));
  return number_value(*v);
}

Result<std::int64_t> i64_value(const Json& v) {
  // Unsigned comes first because such a value also counts as an integer: 9223372036854775808 would
  // otherwise be read as a signed number it does not fit.
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return fail("invalid value: integer `" + v.dump() + "`, expected i64");
    }
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return fail(invalid_type(v, "i64"));
}

Result<std::vector<std::int64_t>> i64_array_field(const Json& object, std::string_view key) {
  QUARN_TRY(auto v, field(object, key));
  if (!v->is_array()) return fail(invalid_type(*v, "a sequence"));
  std::vector<std::int64_t> out;
  for (const auto& item : *v) {
    QUARN_TRY(auto n, i64_value(item));
    out.push_back(n);
  }
  return out;
}

struct LocalNotification {
  std::int64_t id = 0;
  std::string title;
  std::string body;
  // Milliseconds since the Unix epoch; schedule_local divides by 1000 to compare it with the
  // clock.
  double at = 0;
  std::optional<std::string> path;
  // Absent means the default sound, an empty name no sound, any other name the sound called that.
  std::optional<std::string> sound;
};

// All or nothing: one bad entry fails the whole list before anything is scheduled. Unlike the
// other fields, `path` and `sound` may be missing or null.
Result<std::vector<LocalNotification>> decode_schedule(std::string_view json) {
  QUARN_TRY(auto args, parse_object(json));
  QUARN_TRY(auto list, field(args, "notifications"));
  if (!list->is_array()) return fail(invalid_type(*list, "a sequence"));
  std::vector<LocalNotification> out;
  for (const auto& entry : *list) {
    if (!entry.is_object()) return fail(invalid_type(entry, "struct LocalNotification"));
    LocalNotification n;
    QUARN_TRY(auto id, field(entry, "id"));
    QUARN_TRY(n.id, i64_value(*id));
    QUARN_TRY(n.title, string_field(entry, "title"));
    QUARN_TRY(n.body, string_field(entry, "body"));
    QUARN_TRY(n.at, number_field(entry, "at"));
    QUARN_TRY(n.path, optional_string_field(entry, "path"));
    QUARN_TRY(n.sound, optional_string_field(entry, "sound"));
    out.push_back(std::move(n));
  }
  return out;
}

// The same decimal text that schedule_local gives a request, so cancel can name it and
// parse_identifier can read it back.
std::vector<std::string> identifiers_of(const std::vector<std::int64_t>& ids) {
  std::vector<std::string> out;
  out.reserve(ids.size());
  for (auto id : ids) out.push_back(std::to_string(id));
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------

struct PushModule::Impl {
  PushServices services;
  std::function<double()> now_seconds;
  // Weak, because the module owns this state; a strong pointer would keep both alive for good.
  std::weak_ptr<PushModule> self;

  // Main queue only from here on.
  QuarnPushTapCallback on_tap = nullptr;
  // Register calls not yet answered. The first in an empty list starts an attempt, later ones
  // share its answer.
  std::vector<dispatch::NativeReply> waiting;
  // Rises when an attempt starts and again when it is answered, so a timer's copy matches only
  // while its own attempt is open.
  std::int64_t attempt = 0;
  bool registration_delegate_set = false;
  // The latest click kept for the page; take_tap hands it over once.
  std::optional<std::string> launch_tap;
  // Set by the first take_tap and not reset: from then on clicks go straight to on_tap, if there
  // is one.
  bool asked = false;

  // QuitHold
  bool armed = false;
  QuarnPushVoidCallback on_quit = nullptr;
  bool to_background = false;
  // Set by terminate() and not reset; it lets quits past the quit-to-background rule.
  bool really_quit = false;
  QuarnPushVoidCallback on_background = nullptr;
  // The hook is set once and stays; the flags above decide what it answers.
  bool installed = false;
  // The generation of the held request, 0 when none is held. Every hold takes a new generation, so a
  // timer left from an earlier hold never answers a later one.
  std::int64_t holding = 0;
  std::int64_t last_generation = 0;
  std::shared_ptr<ApplicationHost> application;

  // The pasteboard's change count after the last copy_secret.
  std::optional<std::int64_t> remembered_count;

  dispatch::QueuePtr main_queue() const {
    return services.dispatcher ? services.dispatcher->main_queue() : nullptr;
  }
  bool app_bundle() const { return services.bundle && bundle::isAppBundle(*services.bundle); }
};

namespace {

using ImplPtr = std::shared_ptr<PushModule::Impl>;

// Posts `body` to the main queue, or fails the reply when there is none. The closure holds the
// state strongly, so the work still runs if the module has gone meanwhile.
void on_main(const ImplPtr& impl, dispatch::NativeReply reply, dispatch::UniqueFunction<void(PushModule::Impl&, dispatch::NativeReply)> body) {
  auto queue = impl->main_queue();
  if (!queue) {
    reply.fail(kUnsupported);
    return;
  }
  queue->async([impl, reply = std::move(reply), body = std::move(body)]() mutable { body(*impl, std::move(reply)); });
}

// ---- registration

void answer_waiters(PushModule::Impl& impl, const std::function<void(dispatch::NativeReply&)>& answer) {
  // The number moves first, which disarms the timer, and the list is emptied before the replies go
  // out, so the next register starts a new attempt. Example: attempt 1 is answered, the number
  // becomes 2, and the timer holding 1 does nothing when its 30 seconds are up.
  ++impl.attempt;
  auto waiters = std::exchange(impl.waiting, {});
  for (auto& reply : waiters) answer(reply);
}

void registration_timeout(PushModule::Impl& impl, std::int64_t attempt) {
  if (impl.attempt != attempt) return;
  answer_waiters(impl, [](dispatch::NativeReply& reply) { reply.fail("timeout"); });
}

void register_for_push(const ImplPtr& impl, dispatch::NativeReply reply) {
  impl->waiting.push_back(std::move(reply));
  if (impl->waiting.size() > 1) return;  // answered together with the first
  auto& registrar = impl->services.push_registrar;
  if (registrar && !impl->registration_delegate_set) {
    // Set before the request below, so that its outcome has somewhere to go, and only once for the
    // module.
    registrar->set_delegate(impl->self);
    impl->registration_delegate_set = true;
  }
  std::int64_t attempt = ++impl->attempt;
  if (registrar) registrar->register_for_remote_notifications();
  std::weak_ptr<PushModule::Impl> weak = impl;
  impl->main_queue()->async_after(seconds_delay(kRegistrationTimeoutSeconds), [weak, attempt] {
    if (auto alive = weak.lock()) registration_timeout(*alive, attempt);
  });
}

void start_registration(const ImplPtr& impl, dispatch::NativeReply reply) {
  auto& centre = impl->services.notifications;
  if (!centre || !impl->main_queue()) {
    reply.fail(kUnsupported);
    return;
  }
  auto shared_reply = std::make_shared<dispatch::NativeReply>(std::move(reply));
  // The answer may come on another queue, and the waiting list belongs to the main one, hence the
  // hop after a grant. Both lambdas share the one reply through the pointer; refusals are answered
  // right here.
  centre->request_authorization(kRegistrationAuthorization, [impl, shared_reply](notifications::AuthorizationAnswer answer) {
    if (answer.error) {
      shared_reply->fail(*answer.error);
    } else if (!answer.granted) {
      shared_reply->fail("denied");
    } else {
      impl->main_queue()->async([impl, shared_reply] { register_for_push(impl, std::move(*shared_reply)); });
    }
  });
}

// Once the stored key is gone, the next registration makes a new pair. The keychain's result is
// not looked at: the answer is null either way.
void unregister_push(PushModule::Impl& impl, dispatch::NativeReply reply) {
  if (impl.services.push_registrar) impl.services.push_registrar->unregister_for_remote_notifications();
  if (impl.services.keychain && impl.services.bundle) {
    (void)impl.services.keychain->remove(PushKey::item(*impl.services.bundle));
  }
  reply.succeed("null");
}

// ---- local notifications

void schedule_local(const ImplPtr& impl, std::vector<LocalNotification> entries, dispatch::NativeReply reply) {
  auto group = std::make_shared<dispatch::Group>();
  auto& centre = impl->services.notifications;
  for (auto& entry : entries) {
    // With `at` 1700000005000 and the clock at 1700000000 the interval is 5 seconds. An `at` of
    // 1700000000500 gives 0.5, and the entry is skipped without an error.
    double interval = entry.at / 1000.0 - impl->now_seconds();
    if (!(interval >= 1.0)) continue;  // past, too close, or not a number
    NotificationContent content;
    content.title = std::move(entry.title);
    content.body = std::move(entry.body);
    if (!entry.sound) {
      content.sound = NotificationSound::default_sound();
    } else if (entry.sound->empty()) {
      content.sound = std::nullopt;
    } else {
      content.sound = NotificationSound::named(*entry.sound);
    }
    if (entry.path) content.user_info = Json{{"path", *entry.path}};
    // Entered before the add, as its callback may leave at once. The callback drops errors, so the
    // final reply says only that the adds have finished.
    group->enter();
    centre->add(NotificationRequest{std::to_string(entry.id), std::move(content), TimeIntervalTrigger{interval, false}},
                [group](std::optional<std::string>) { group->leave(); });
  }
  group->notify(impl->main_queue(), [reply = std::move(reply)]() mutable { reply.succeed("null"); });
}

void take_tap(PushModule::Impl& impl, dispatch::NativeReply reply) {
  // Clicks and this command both run on the main queue, so a click is either kept for the answer
  // below or sent to on_tap later, not both.
  impl.asked = true;
  if (!impl.launch_tap) {
    reply.succeed("null");
    return;
  }
  Json tap{{"path", *impl.launch_tap}};
  impl.launch_tap.reset();
  reply.succeed_json(tap);
}

// Clicks A and then B before the first take_tap leave B to be fetched; a click C after it goes to
// on_tap. The callback gets a pointer into `path`, good only for the call.
void deliver_tap(PushModule::Impl& impl, const std::string& path) {
  if (impl.asked && impl.on_tap) {
    impl.on_tap(path.c_str());
    return;
  }
  impl.launch_tap = path;  // the latest click wins
}

// ---- quit hold

void install_terminate_hook(const ImplPtr& impl) {
  // Without an application nothing is marked as installed, so the next command that needs the hook
  // tries again.
  if (impl->installed || !impl->application) return;
  impl->installed = true;
  // The application keeps the decision, so it must not own the module. With the module gone, quits
  // go through at once.
  std::weak_ptr<PushModule> self = impl->self;
  impl->application->set_should_terminate([self](bool system_quit) {
    auto module = self.lock();
    return module ? module->should_terminate(system_quit) : fw::TerminateReply::kNow;
  });
}

void answer_held_quit(PushModule::Impl& impl, std::int64_t generation) {
  // Answers a held quit at most once: `holding` is zeroed before the reply, so of quit_ready and
  // the timer the later one finds no match. With nothing held, quit_ready passes 0, which is
  // turned away here.
  if (generation < 1 || impl.holding != generation) return;
  impl.holding = 0;
  if (impl.application) impl.application->reply_to_should_terminate(true);
}

// ---- clipboard

void clear_pasteboard_if_unchanged(PushModule::Impl& impl, std::int64_t count) {
  auto& board = impl.services.pasteboard;
  // An equal count means that nothing was written to the pasteboard since. Example: one copy
  // leaves the count at 12 and a second at 15; the first timer finds 15, clears nothing and leaves
  // 15 remembered for the second.
  if (board && board->change_count() == count) {
    board->clear_contents();
    impl.remembered_count.reset();
  } else if (impl.remembered_count == count) {
    impl.remembered_count.reset();
  }
}

void copy_secret(const ImplPtr& impl, const std::string& text, double seconds) {
  auto& board = impl->services.pasteboard;
  board->clear_contents();
  board->set_string(text, pasteboard::kStringType);
  board->set_string("", pasteboard::kConcealedType);
  // Read after the last write: the clear and the writes may move the count, and an earlier value
  // would then not match when the delay ends.
  std::int64_t count = board->change_count();
  impl->remembered_count = count;
  std::weak_ptr<PushModule::Impl> weak = impl;
  impl->main_queue()->async_after(seconds_delay(seconds), [weak, count] {
    if (auto alive = weak.lock()) clear_pasteboard_if_unchanged(*alive, count);
  });
}

}  // namespace

// ---------------------------------------------------------------------------------------------------

PushModule::PushModule(PushServices services, std::function<double()> now_seconds)
    : impl_(std::make_shared<Impl>()) {
  impl_->services = std::move(services);
  impl_->now_seconds = now_seconds ? std::move(now_seconds) : system_now_seconds;
}

// `self` can be set only once a shared_ptr owns the module. The constructor is private, so
// make_shared cannot be used.
std::shared_ptr<PushModule> PushModule::create(PushServices services, std::function<double()> now_seconds) {
  std::shared_ptr<PushModule> module(new PushModule(std::move(services), std::move(now_seconds)));
  module->impl_->self = module;
  return module;
}

void PushModule::start(QuarnPushTapCallback on_tap, QuarnPushVoidCallback on_quit, QuarnPushVoidCallback on_background) {
  impl_->on_tap = on_tap;
  if (impl_->app_bundle() && impl_->services.notifications) {
    impl_->services.notifications->set_delegate(weak_from_this());
  }
  impl_->on_quit = on_quit;
  impl_->on_background = on_background;
}

void PushModule::attach_application(std::shared_ptr<ApplicationHost> application) {
  auto queue = impl_->main_queue();
  if (!queue) return;
  // Queued like the commands, so a hold_quit posted afterwards finds the application in place.
  queue->async([impl = impl_, application = std::move(application)]() mutable {
    impl->application = std::move(application);
  });
}

void PushModule::terminate() {
  auto queue = impl_->main_queue();
  if (!queue) return;
  queue->async([impl = impl_] {
    // Set first: the quit request below leads to should_terminate, which reads it.
    impl->really_quit = true;
    if (impl->application) impl->application->terminate();
  });
}

void PushModule::call(std::string_view op, std::string_view json, dispatch::NativeReply reply) {
  const ImplPtr& impl = impl_;
  // The two clipboard commands stand before the application-bundle test below, because they work
  // without a bundle.
  if (op == "copy_secret") {
    // Decoded before the hop: `json` is a view that may be gone once this returns, and a bad
    // argument is answered at once.
    auto args = parse_object(json);
    if (!args) return reply.fail(args.error());
    auto text = string_field(*args, "text");
    if (!text) return reply.fail(text.error());
    auto seconds = number_field(*args, "seconds");
    if (!seconds) return reply.fail(seconds.error());
    if (!impl->services.pasteboard) return reply.fail(kUnsupported);
    return on_main(impl, std::move(reply),
                   [impl, text = std::move(*text), seconds = *seconds](Impl&, dispatch::NativeReply r) mutable {
                     copy_secret(impl, text, seconds);
                     r.succeed("null");
                   });
  }
  if (op == "clear_secret_if_unchanged") {
    return on_main(impl, std::move(reply), [](Impl& state, dispatch::NativeReply r) {
      if (state.remembered_count) clear_pasteboard_if_unchanged(state, *state.remembered_count);
      r.succeed("null");
    });
  }
  // From here on each command needs an application bundle; outside one even an unknown name
  // answers "unsupported".
  if (!impl->app_bundle()) return reply.fail(kUnsupported);
  if (op == "register") return start_registration(impl, std::move(reply));
  if (op == "unregister") return on_main(impl, std::move(reply), unregister_push);
  if (op == "take_tap") return on_main(impl, std::move(reply), take_tap);
  if (op == "schedule") {
    // Decoded first, so a malformed list fails without a request for permission.
    auto entries = decode_schedule(json);
    if (!entries) return reply.fail(entries.error());
    if (!impl->services.notifications || !impl->main_queue()) return reply.fail(kUnsupported);
    auto shared_reply = std::make_shared<dispatch::NativeReply>(std::move(reply));
    auto shared_entries = std::make_shared<std::vector<LocalNotification>>(std::move(*entries));
    // Scheduled whatever the answer: a refused request simply never shows.
    impl->services.notifications->request_authorization(
        kRegistrationAuthorization, [impl, shared_reply, shared_entries](notifications::AuthorizationAnswer) {
          schedule_local(impl, std::move(*shared_entries), std::move(*shared_reply));
        });
    return;
  }
  if (op == "cancel") {
    auto args = parse_object(json);
    if (!args) return reply.fail(args.error());
    auto ids = i64_array_field(*args, "ids");
    if (!ids) return reply.fail(ids.error());
    if (!impl->services.notifications) return reply.fail(kUnsupported);
    impl->services.notifications->remove_pending(identifiers_of(*ids));
    return reply.succeed("null");
  }
  if (op == "pending") {
    if (!impl->services.notifications) return reply.fail(kUnsupported);
    auto shared_reply = std::make_shared<dispatch::NativeReply>(std::move(reply));
    impl->services.notifications->pending_requests([shared_reply](std::vector<NotificationRequest> requests) {
      Json ids = Json::array();
      for (const auto& request : requests) {
        // Requests whose identifier is not a decimal number are left out of the answer.
        if (auto id = parse_identifier(request.identifier)) ids.push_back(*id);
      }
      shared_reply->succeed_json(ids);
    });
    return;
  }
  if (op == "hold_quit" || op == "quit_to_background") {
    auto args = parse_object(json);
    if (!args) return reply.fail(args.error());
    auto on = bool_field(*args, "on");
    if (!on) return reply.fail(on.error());
    bool hold = op == "hold_quit";
    return on_main(impl, std::move(reply), [impl, hold, on = *on](Impl& state, dispatch::NativeReply r) {
      if (hold) {
        state.armed = on;
        // Switching the hold off needs no hook. It also does not release a quit already held;
        // quit_ready or the timer does that.
        if (on) install_terminate_hook(impl);
      } else {
        state.to_background = on;
        install_terminate_hook(impl);
      }
      r.succeed("null");
    });
  }
  if (op == "quit_ready") {
    return on_main(impl, std::move(reply), [](Impl& state, dispatch::NativeReply r) {
      answer_held_quit(state, state.holding);
      r.succeed("null");
    });
  }
  reply.fail("unknown command " + std::string(op));
}

// Tries the rules in order: go to the background, hold, quit now. A system quit skips only the
// first, so a log-out is not cancelled but may still be held. The first two rules also need their
// callback and do not apply without it.
fw::TerminateReply PushModule::should_terminate(bool system_quit) {
  Impl& state = *impl_;
  if (state.to_background && !state.really_quit && !system_quit && state.on_background) {
    state.on_background();
    return fw::TerminateReply::kCancel;
  }
  if (state.armed && state.on_quit) {
    if (state.holding > 0) return fw::TerminateReply::kLater;  // joins the held request
    std::int64_t generation = ++state.last_generation;
    // Set before the callback, so whatever that sets off finds the request held. The timer starts
    // after the callback and answers the quit in 3 seconds unless quit_ready has done so.
    state.holding = generation;
    state.on_quit();
    std::weak_ptr<Impl> weak = impl_;
    if (auto queue = state.main_queue()) {
      queue->async_after(seconds_delay(kQuitHoldSeconds), [weak, generation] {
        if (auto alive = weak.lock()) answer_held_quit(*alive, generation);
      });
    }
    return fw::TerminateReply::kLater;
  }
  return fw::TerminateReply::kNow;
}

unsigned PushModule::will_present(const notifications::DeliveredNotification&) { return kForegroundPresentation; }

void PushModule::did_receive_response(const notifications::NotificationResponse& response,
                                      std::function<void()> completion) {
  const auto& user_info = response.notification.request.content.user_info;
  // Only a click on the notification itself counts, and only with a text path; other responses are
  // just completed.
  if (response.action_identifier == notifications::kDefaultActionIdentifier && user_info.is_object()) {
    auto it = user_info.find("path");
    auto queue = impl_->main_queue();
    if (it != user_info.end() && it->is_string() && queue) {
      // The response may arrive on another queue, so the path is copied and delivered on the main
      // one. The completion below does not wait for that.
      queue->async([impl = impl_, path = it->get<std::string>()] { deliver_tap(*impl, path); });
    }
  }
  if (completion) completion();
}

// Answers the waiting register calls with the token, the environment and the public key, or all of
// them with the key's error. After a timeout the list may be empty, or hold the callers of a newer
// attempt, who then get this token.
void PushModule::did_register(const std::vector<std::uint8_t>& device_token) {
  Impl& state = *impl_;
  std::string token = hex_token(device_token);
  // The key is loaded (and made when missing) even when nobody waits any more.
  Result<PublicKey> key = fail(std::string(kUnsupported));
  if (state.services.keychain && state.services.bundle) {
    key = PushKey::loadPublicKey(*state.services.keychain, *state.services.bundle);
  }
  if (!key) {
    std::string text = key.error();
    answer_waiters(state, [&](dispatch::NativeReply& reply) { reply.fail(text); });
    return;
  }
  // A loaded key proves that the bundle is there, so it is used below without a check.
  Json registration{{"token", token},
                    {"environment", aps_environment(state.services.bundle->bundle_path())},
                    {"publicKey", base64url_encode(std::span<const std::uint8_t>(key->data(), key->size()))}};
  answer_waiters(state, [&](dispatch::NativeReply& reply) { reply.succeed_json(registration); });
}

void PushModule::did_fail_to_register(const std::string& description) {
  answer_waiters(*impl_, [&](dispatch::NativeReply& reply) { reply.fail(description); });
}

// ---------------------------------------------------------------------------------------------------

std::string hex_token(const std::vector<std::uint8_t>& token) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(token.size() * 2);
  // High half first: the bytes 0x0A and 0xFF give "0aff".
  for (auto byte : token) {
    out += kDigits[byte >> 4];
    out += kDigits[byte & 0x0F];
  }
  return out;
}

std::optional<std::int64_t> parse_identifier(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Checked by hand, so that a second sign, blanks or trailing text are refused: "+7" gives 7,
  // "+-7" gives nothing.
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Read as the magnitude, so that the most negative value fits.
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    if (magnitude > kMax + 1) return std::nullopt;
    // The text -9223372036854775808 has a magnitude one above the signed maximum. Negating it as a
    // signed number would overflow, so the minimum is returned directly.
    if (magnitude == kMax + 1) return std::numeric_limits<std::int64_t>::min();
    return -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > kMax) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

std::string aps_environment(const std::string& bundle_path) {
  constexpr std::string_view kProduction = "production";
  auto bytes = read_whole_file(std::filesystem::path(bundle_path) / std::string(kProvisioningProfile));
  if (!bytes || !bytes->has_value()) return std::string(kProduction);
  // The profile is CMS signed data around the property list: read it as Latin-1, cut out the list.
  const std::string& raw = **bytes;
  auto start = raw.find("<?xml");
  if (start == std::string::npos) return std::string(kProduction);
  auto end = raw.find("</plist>", start + 5);
  if (end == std::string::npos) return std::string(kProduction);
  std::string utf8;
  // The 8 takes in the closing plist tag itself, which is 8 characters long.
  for (size_t i = start; i < end + 8; ++i) {
    auto byte = static_cast<unsigned char>(raw[i]);
    if (byte < 0x80) {
      utf8 += static_cast<char>(byte);
    } else {
      // Bytes from 0x80 up become two, so the parser is given valid UTF-8: 0xE9 turns into 0xC3
      // 0xA9.
      utf8 += static_cast<char>(0xC0 | (byte >> 6));
      utf8 += static_cast<char>(0x80 | (byte & 0x3F));
    }
  }
  auto plist = parse_xml_plist(utf8);
  if (!plist || !plist->is_object()) return std::string(kProduction);
  auto entitlements = plist->find("Entitlements");
  if (entitlements == plist->end() || !entitlements->is_object()) return std::string(kProduction);
  auto environment = entitlements->find("com.apple.developer.aps-environment");
  if (environment != entitlements->end() && environment->is_string() && *environment == "development") {
    return "sandbox";
  }
  return std::string(kProduction);
}

// ---------------------------------------------------------------------------------------------------

namespace {
// Queue threads may still call the entries while statics go away at exit.
ModuleSlot<PushModule>& module_slot() {
  static NoDestructor<ModuleSlot<PushModule>> slot;
  return *slot;
}
}  // namespace

// Callers get their own share, so a module replaced in the middle of a call lives until that call
// is done with it.
std::shared_ptr<PushModule> shared_push_module() { return module_slot().get(); }

void set_shared_push_module(std::shared_ptr<PushModule> module) {
  (void)module_slot().exchange(std::move(module));  // the previous one goes here, outside the lock
}

}  // namespace quarn::push

extern "C" {

// Exceptions are caught and reported, since they must not cross the C boundary; the other two
// entries do the same.
void quarn_push_start(QuarnPushTapCallback on_tap, QuarnPushVoidCallback on_quit, QuarnPushVoidCallback on_background) {
  try {
    if (auto module = quarn::push::shared_push_module()) module->start(on_tap, on_quit, on_background);
  } catch (...) {
    quarn::fw::report_task_failure("quarn_push_start: " + quarn::current_exception_text());
  }
}

// A null `op` or `json` is read as empty text, and an empty `op` matches no command. The reply is
// built outside the try block, so it is still there when something throws.
void quarn_push_call(const char* op, const char* json, void* ctx, ReplyCallback done) {
  quarn::dispatch::NativeReply reply(ctx, done);
  try {
    // Without a module the reply answers "no answer" as it goes.
    if (auto module = quarn::push::shared_push_module()) module->call(op ? op : "", json ? json : "", std::move(reply));
  } catch (...) {
    // The reply (if it was not moved on) answers "no answer" as it goes.
    quarn::fw::report_task_failure("quarn_push_call: " + quarn::current_exception_text());
  }
}

void quarn_push_terminate(void) {
  try {
    if (auto module = quarn::push::shared_push_module()) module->terminate();
  } catch (...) {
    quarn::fw::report_task_failure("quarn_push_terminate: " + quarn::current_exception_text());
  }
}

}  // extern "C"
