#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "quarn/fw/headless/headless.h"

namespace quarn::fw {
namespace {

using headless::Headless;

// The log is what lets a test check the order in which an application asked for things across
// windows, trays, menus, dialogs and the loop, so one scenario crosses them all.
TEST(OperationLog, EveryActingOperationInTheOrderItReachedTheBackend) {
  Builder b;
  auto h = std::move(Headless::create(b)).value();
  const App& app = h.app();
  ASSERT_TRUE(app.set_activation_policy(ActivationPolicy::kAccessory).ok());
  auto main = app.window_builder("main", "mail/").build();
  ASSERT_TRUE(main.ok());
  // Queries are not operations: they leave no trace.
  ASSERT_TRUE(main->is_visible().ok());
  ASSERT_TRUE(main->title().ok());
  ASSERT_TRUE(main->inner_size().ok());

  // A failing operation is logged as asked, like one that works.
  h.backend().fail("show", "cannot show", "main", 1);
  EXPECT_FALSE(main->show().ok());
  ASSERT_TRUE(main->hide().ok());
  ASSERT_TRUE(main->set_title("Mail").ok());
  // From a worker: logged when it reaches the backend on the main thread.
  std::thread worker([&] { (void)main->set_focus(); });
  ASSERT_TRUE(h.pump_until([&] { return h.backend().operations().size() == 6; }));
  worker.join();

  auto tray = app.create_tray(TrayConfig{"tray", std::nullopt, false, std::nullopt, true, std::nullopt, std::nullopt});
  ASSERT_TRUE(tray.ok()) << tray.error();
  ASSERT_TRUE(tray->set_title("3").ok());
  ASSERT_TRUE(app.create_menu_item(MenuItem::item("open", "Open")).ok());
  h.backend().queue_save_dialog_answer(std::optional<std::filesystem::path>("/tmp/x.zip"));
  ASSERT_TRUE(app.save_file_dialog_blocking(SaveDialogOptions{"main", "Save", "x.zip", {}, std::nullopt}).ok());
  ASSERT_TRUE(app.window_builder("vault", "vault/").build().ok());
  ASSERT_TRUE(app.set_activation_policy(ActivationPolicy::kRegular).ok());
  ASSERT_TRUE(main->close().ok());
  ASSERT_TRUE(app.exit(4).ok());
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
