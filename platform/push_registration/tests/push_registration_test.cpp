// The Linux registrar: no push service, so a registration fails later, on the main queue.
#include <gtest/gtest.h>

#include "quarn/dispatch/virtual_scheduler.h"
#include "quarn/push_registration/unavailable_push_registrar.h"

namespace quarn::push_registration {
namespace {

struct Recorder : RegistrationDelegate {
  std::vector<std::string> events;
  void did_register(const std::vector<std::uint8_t>&) override { events.push_back("token"); }
  void did_fail_to_register(const std::string& description) override { events.push_back(description); }
};

TEST(UnavailablePushRegistrar, FailsOnTheMainQueueAfterTheRequest) {
  auto scheduler = dispatch::VirtualScheduler::create();
  UnavailablePushRegistrar registrar(scheduler->main_queue());
  auto recorder = std::make_shared<Recorder>();
  registrar.set_delegate(recorder);
  registrar.register_for_remote_notifications();
  EXPECT_TRUE(recorder->events.empty());  // never inside the request
  scheduler->run_until_idle();
  EXPECT_EQ(recorder->events, std::vector<std::string>{std::string(kNoPushService)});

  // A delegate gone by then hears nothing and nothing breaks.
  registrar.register_for_remote_notifications();
  recorder.reset();
  EXPECT_EQ(scheduler->run_until_idle(), 1u);
}

}  // namespace
}  // namespace quarn::push_registration
