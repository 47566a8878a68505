/*
 * Checks how installed facilities are replaced and put back. A ScopedServices swaps in a whole set
 * and restores the previous one when it ends, so scopes have to nest, and installed_keychain()
 * supplies a refusing keychain when the set has none.
 */
#include "quarn/platform/services.h"

#include <gtest/gtest.h>

#include <chrono>

#include "quarn/bundle/fake_bundle.h"
#include "quarn/dispatch/virtual_scheduler.h"
#include "quarn/keychain/fake_keychain.h"

namespace quarn::platform {
namespace {

using namespace std::chrono_literals;

TEST(InstalledServices, ScopedInstallsNestAndRestore) {
  // Relies on nothing being installed at the start, the same state the end of the test expects
  // again.
  EXPECT_EQ(installed_services().keychain, nullptr);
  auto outer_kc = std::make_shared<keychain::FakeKeychain>();
  auto inner_kc = std::make_shared<keychain::FakeKeychain>();
  auto bundle = std::make_shared<bundle::FakeBundle>();
  auto scheduler = dispatch::VirtualScheduler::create();
  {
    // The values are positional: the fifth is the dispatcher, after the null notifications and
    // screen lock.
    ScopedServices outer(Services{outer_kc, bundle, nullptr, nullptr, scheduler});
    EXPECT_EQ(installed_services().keychain, outer_kc);
    EXPECT_EQ(installed_keychain(), outer_kc);
    {
      // The inner set replaces the outer one whole. Its null bundle hides the outer bundle instead
      // of falling through to it.
      ScopedServices inner(Services{inner_kc, nullptr, nullptr, nullptr, nullptr});
      EXPECT_EQ(installed_keychain(), inner_kc);
      EXPECT_EQ(installed_services().bundle, nullptr);
    }
    auto services = installed_services();
    EXPECT_EQ(services.keychain, outer_kc);
    EXPECT_EQ(services.bundle, bundle);

    // The installed dispatcher is the one the C entries queue on.
    int ran = 0;
    // The 30 s are virtual, so the test does not wait.
    installed_services().dispatcher->main_queue()->async_after(30s, [&] { ++ran; });
    scheduler->advance(30s);
    EXPECT_EQ(ran, 1);
  }
  EXPECT_EQ(installed_services().keychain, nullptr);
  EXPECT_EQ(installed_services().dispatcher, nullptr);
}

TEST(InstalledServices, WithoutAKeychainEveryCallIsRefusedAsWithoutEntitlement) {
  ScopedServices none(Services{});
  auto kc = installed_keychain();
  // Callers get a usable object even without a keychain, and learn of its absence from the status
  // of each call.
  ASSERT_NE(kc, nullptr);
  keychain::Query q{"s", "a", std::nullopt, true, false};
  EXPECT_EQ(kc->add(keychain::Item{q, keychain::Bytes{1}, keychain::Accessibility::kWhenUnlocked}),
            keychain::kMissingEntitlement);
  EXPECT_EQ(kc->copy_matching(q).status, keychain::kMissingEntitlement);
}

}  // namespace
}  // namespace quarn::platform
