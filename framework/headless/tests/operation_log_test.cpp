#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "quarn/fw/headless/headless.h"
#include "quarn/testing/matchers.h"

namespace quarn::fw {
namespace {

using quarn::testing::IsOk;

using headless::Headless;

// The log is what lets a test check the order in which an application asked for things across
// windows, trays, menus, dialogs and the loop, so one scenario crosses them all.
TEST(OperationLog, EveryActingOperationInTheOrderItReachedTheBackend) {
  Builder b;
  auto h = std::move(Headless::create(b)).value();
  const App& app = h.app();
  ASSERT_THAT(app.set_activation_policy(ActivationPolicy::kAccessory), IsOk());
  auto main = app.window_builder("main", "mail/").build();
  ASSERT_THAT(main, IsOk());
  // Queries are not operations: they leave no trace.
  ASSERT_THAT(main->is_visible(), IsOk());
  ASSERT_THAT(main->title(), IsOk());
  ASSERT_THAT(main->inner_size(), IsOk());

  // A failing operation is logged as asked, like one that works.
  h.backend().fail("show", "cannot show", "main", 1);
  EXPECT_THAT(main->show(), ::testing::Not(IsOk()));
  ASSERT_THAT(main->hide(), IsOk());
  ASSERT_THAT(main->set_title("Mail"), IsOk());
  // From a worker: logged when it reaches the backend on the main thread.
  std::thread worker([&] { (void)main->set_focus(); });
  ASSERT_TRUE(h.pump_until([&] { return h.backend().operations().size() == 6; }));
  worker.join();

  auto tray = app.create_tray(TrayConfig{"tray", std::nullopt, false, std::nullopt, true, std::nullopt, std::nullopt});
  ASSERT_THAT(tray, IsOk());
  ASSERT_THAT(tray->set_title("3"), IsOk());
  ASSERT_THAT(app.create_menu_item(MenuItem::item("open", "Open")), IsOk());
  h.backend().queue_save_dialog_answer(std::optional<std::filesystem::path>("/tmp/x.zip"));
  ASSERT_THAT(app.save_file_dialog_blocking(SaveDialogOptions{"main", "Save", "x.zip", {}, std::nullopt}), IsOk());
  ASSERT_THAT(app.window_builder("vault", "vault/").build(), IsOk());
  ASSERT_THAT(app.set_activation_policy(ActivationPolicy::kRegular), IsOk());
  ASSERT_THAT(main->close(), IsOk());
  ASSERT_THAT(app.exit(4), IsOk());
  h.run_pending();

  EXPECT_EQ(h.backend().operations(),
            (std::vector<std::string>{"set_activation_policy:accessory", "create_window:main", "show:main",
                                      "hide:main", "set_title:main", "set_focus:main", "create_tray:tray",
                                      "tray_set_title:tray", "create_menu_item:open", "save_dialog:main",
                                      "create_window:vault", "set_activation_policy:regular",
                                      "destroy_window:main", "quit:4"}));
}

}  // namespace
}  // namespace quarn::fw
