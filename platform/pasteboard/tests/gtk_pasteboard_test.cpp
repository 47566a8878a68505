// The GTK pasteboard on a real display (Xvfb): what a reader of the clipboard gets, the concealed
// markers among the targets, and the change count moving when another owner copies.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <memory>

#include "quarn/glib/holders.h"
#include "quarn/pasteboard/gtk_pasteboard.h"

namespace quarn::pasteboard {
namespace {

// Runs the main loop for at least 100 ms (50 rounds of 2 ms), because clipboard events can still
// arrive after the queue has been empty for a moment.
void pump() {
  for (int i = 0; i < 50; ++i) {
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
    g_usleep(2000);
  }
}

std::vector<std::string> targets() {
  GdkAtom* atoms = nullptr;
  gint n = 0;
  std::vector<std::string> out;
  if (gtk_clipboard_wait_for_targets(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), &atoms, &n)) {
    // The caller owns the returned array, and each name below is a separate allocation with its
    // own holder.
    std::unique_ptr<GdkAtom, glib::GFree> owned(atoms);
    for (gint i = 0; i < n; ++i) {
      glib::GCharPtr name(gdk_atom_name(atoms[i]));
      out.emplace_back(name.get());
    }
  }
  return out;
}

std::string text() {
  glib::GCharPtr t(gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD)));
  // No text at all also reads as "", so the tests cannot tell it from an empty text.
  return t ? t.get() : "";
}

class GtkClipboard : public ::testing::Test {
 protected:
  // gtk_init_check returns false without a display, where gtk_init would end the process.
  static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display"; }
};

TEST_F(GtkClipboard, ConcealedCopyIsOfferedWithItsMarkersAndClearedToEmpty) {
  GtkPasteboard board;
  auto before = board.change_count();
  board.clear_contents();
  ASSERT_TRUE(board.set_string("hunter2", kStringType));
  // The marker counts by being present as a target; its value is empty.
  ASSERT_TRUE(board.set_string("", kConcealedType));
  pump();
  EXPECT_GT(board.change_count(), before);
  // Taken after pumping, so that late events from our own offers would show as a difference below.
  auto count = board.change_count();
  EXPECT_EQ(text(), "hunter2");
  auto offered = targets();
  for (std::string_view want : {std::string_view("UTF8_STRING"), kConcealedType, kPasswordManagerHint}) {
    EXPECT_NE(std::find(offered.begin(), offered.end(), want), offered.end()) << want;
  }
  pump();
  EXPECT_EQ(board.change_count(), count);  // reading and our own offers do not move it

  board.clear_contents();
  pump();
  EXPECT_EQ(text(), "");
  offered = targets();
  // The offer made by clearing is built from an empty map, so the marker is no longer among the
  // targets.
  EXPECT_EQ(std::find(offered.begin(), offered.end(), std::string(kConcealedType)), offered.end());
}

TEST_F(GtkClipboard, AnotherOwnersCopyMovesTheChangeCount) {
  GtkPasteboard board;
  board.clear_contents();
  board.set_string("secret", kStringType);
  pump();
  auto count = board.change_count();
  // This sets the clipboard without an owner object, so within one process it looks to the board
  // like another program's copy.
  gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), "someone else's", -1);
  pump();
  EXPECT_GT(board.change_count(), count);
  EXPECT_EQ(text(), "someone else's");
}

}  // namespace
}  // namespace quarn::pasteboard
