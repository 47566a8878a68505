#pragma once
// The native module over fakes: a virtual-time main queue, the in-memory notification centre, a fake
// keychain, bundle, registrar and pasteboard, and a wall clock the test sets.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "quarn/bundle/fake_bundle.h"
#include "quarn/dispatch/virtual_scheduler.h"
#include "quarn/fw/bridge.h"
#include "quarn/keychain/fake_keychain.h"
#include "quarn/notifications/memory_notification_center.h"
#include "quarn/pasteboard/memory_pasteboard.h"
#include "quarn/push/push_module.h"
#include "quarn/push_registration/fake_push_registrar.h"

namespace quarn::push::testing {

struct ModuleFixture {
  std::shared_ptr<dispatch::VirtualScheduler> scheduler = dispatch::VirtualScheduler::create();
  std::shared_ptr<notifications::MemoryNotificationCenter> centre =
      std::make_shared<notifications::MemoryNotificationCenter>();
  std::shared_ptr<bundle::FakeBundle> bundle = std::make_shared<bundle::FakeBundle>();
  std::shared_ptr<keychain::FakeKeychain> keychain = std::make_shared<keychain::FakeKeychain>();
  std::shared_ptr<push_registration::FakePushRegistrar> registrar =
      std::make_shared<push_registration::FakePushRegistrar>();
  std::shared_ptr<pasteboard::MemoryPasteboard> board = std::make_shared<pasteboard::MemoryPasteboard>();
  std::shared_ptr<double> wall = std::make_shared<double>(1'700'000'000.0);
  std::shared_ptr<PushModule> module;

  explicit ModuleFixture(bool app_bundle = true) {
    if (app_bundle) bundle->set_info(std::string(bundle::kBundleIdentifierKey), Json("com.quarnhaven.app"));
    module = PushModule::create(services(), [wall = wall] { return *wall; });
  }

  PushServices services() const {
    PushServices s;
    s.keychain = keychain;
    s.bundle = bundle;
    s.notifications = centre;
    s.dispatcher = scheduler;
    s.push_registrar = registrar;
    s.pasteboard = board;
    return s;
  }

  // Starts a command; the receiver is ready once the module has answered.
  fw::AnswerReceiver start(std::string_view op, std::string_view json = "{}") {
    auto [tx, rx] = fw::answer_channel();
    void* context = fw::make_reply_context(std::move(tx));
    module->call(op, json, fw::NativeReply(context, quarn_bridge_reply));
    return std::move(rx);
  }

  // Runs the centre's completions and the main queue until neither has work (time stands still).
  void settle() {
    for (int i = 0; i < 100; ++i) {
      centre->drain();
      if (scheduler->run_until_idle() == 0) {
        centre->drain();
        if (scheduler->run_until_idle() == 0) return;
      }
    }
  }

  // The answer as "ok:<json>" or "err:<text>", after settling; "pending" when none came.
  static std::string text_of(fw::AnswerReceiver& rx) {
    if (!rx.ready()) return "pending";
    auto answer = std::move(rx).wait();
    if (!answer) return "closed";
    if (answer->ok()) return "ok:" + to_compact_json(answer->value());
    return "err:" + answer->error();
  }

  std::string run(std::string_view op, std::string_view json = "{}") {
    auto rx = start(op, json);
    settle();
    return text_of(rx);
  }
};

}  // namespace quarn::push::testing
