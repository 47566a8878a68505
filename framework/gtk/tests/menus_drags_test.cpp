// Menu texts and accelerators as GTK takes them, and the course of a file drag, apart from a display.
#include <gtest/gtest.h>

#include "../src/backend_state.h"

namespace quarn::fw::gtk {
namespace {

// Marks are read from left to right, doubled ones first: in "&&&x" the first two give a plain "&"
// and the third marks x, hence "&_x".
TEST(MenuText, AmpersandMnemonicsBecomeGtkOnes) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"Open", "Open"},
      {"&Open", "_Open"},
      {"Save && Quit", "Save & Quit"},          // the tray doubles a plain "&"
      {"Tom && Jerry &Show", "Tom & Jerry _Show"},
      {"snake_case", "snake__case"},             // GTK would take a lone "_" as a mnemonic
      {"trailing &", "trailing "},               // a mark with nothing to mark
      {"&&&x", "&_x"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(mnemonic_text(c.in), c.out) << c.in;
}

// A letter is expected as its lower-case keyval even beside Shift, so Shift+N gives GDK_KEY_n plus
// the Shift mask. Names match in either case, as "ctrl+alt+delete" shows, and a key without
// modifiers has a mask of 0.
TEST(MenuAccelerator, ParsesWhatGtkCanBind) {
  struct Case {
    const char* text;
    guint key;
    unsigned modifiers;
  };
  // "+" is both separator and key: in "Ctrl++" the first ends the modifier and the last is the
  // key, the same one that "Plus" names.
  const Case cases[] = {
      {"CmdOrCtrl+Q", GDK_KEY_q, GDK_CONTROL_MASK},
      {"CommandOrControl+Shift+N", GDK_KEY_n, GDK_CONTROL_MASK | GDK_SHIFT_MASK},
      {"Alt+F4", GDK_KEY_F4, GDK_MOD1_MASK},
      {"ctrl+alt+delete", GDK_KEY_Delete, GDK_CONTROL_MASK | GDK_MOD1_MASK},
      {"Super+Space", GDK_KEY_space, GDK_SUPER_MASK},
      {"Ctrl++", GDK_KEY_plus, GDK_CONTROL_MASK},
      {"Ctrl+Plus", GDK_KEY_plus, GDK_CONTROL_MASK},
      {"F12", GDK_KEY_F12, 0},
      {"Shift+PageDown", GDK_KEY_Page_Down, GDK_SHIFT_MASK},
      {"Ctrl+1", GDK_KEY_1, GDK_CONTROL_MASK},
      {"Ctrl+é", GDK_KEY_eacute, GDK_CONTROL_MASK},
  };
  for (const auto& c : cases) {
    auto parsed = parse_accelerator(c.text);
    ASSERT_TRUE(parsed) << c.text;
    EXPECT_EQ(parsed->key, c.key) << c.text;
    EXPECT_EQ(parsed->modifiers, c.modifiers) << c.text;
  }
}

TEST(MenuAccelerator, RefusesWhatItCannotRead) {
  // One key is needed, as the last part: modifiers alone fail, and so do "Ctrl+Q+W" and "Ctrl++Q",
  // though "Ctrl++" parses. GDK does define F25, so refusing it is the parser's own bound.
  for (const char* text : {"", "Ctrl", "Ctrl+", "Shift+Alt", "Ctrl+Q+W", "Ctrl+NoSuchKey", "F25", "F0", "Ctrl++Q", "Hyper+Q"}) {
    EXPECT_FALSE(parse_accelerator(text)) << text;
  }
}

std::filesystem::path file(const char* name) { return std::filesystem::path("/tmp") / name; }

TEST(FileDrag, EnterReportsThePointerNotThePositionThatCameWithTheData) {
  FileDrag drag;
  auto first = drag.motion(true, {40, 60});
  EXPECT_TRUE(first.ours);
  // The first motion asks for the data and the next one does not, so a moving pointer does not
  // pile up requests.
  EXPECT_TRUE(first.request_data);
  EXPECT_FALSE(first.event);
  // Moving on while the data is on its way.
  auto second = drag.motion(true, {44, 66});
  EXPECT_TRUE(second.ours);
  EXPECT_FALSE(second.request_data);
  EXPECT_FALSE(second.event) << "nothing is reported before enter";

  // GTK sends 0, 0 with data asked for during motion.
  auto entered = drag.data({file("a.txt")}, {0, 0});
  ASSERT_TRUE(entered.event);
  EXPECT_EQ(entered.event->kind, WindowEvent::Kind::kDragEnter);
  // The second motion left the pointer at 44, 66; neither the earlier 40, 60 nor the 0, 0 passed
  // with the data is reported.
  EXPECT_EQ(entered.event->position, (PhysicalPoint{44, 66}));
  EXPECT_EQ(entered.event->paths, std::vector<std::filesystem::path>{file("a.txt")});

  auto over = drag.motion(true, {50, 70});
  ASSERT_TRUE(over.event);
  EXPECT_EQ(over.event->kind, WindowEvent::Kind::kDragOver);
  EXPECT_EQ(over.event->position, (PhysicalPoint{50, 70}));
  EXPECT_TRUE(over.event->paths.empty());
}

TEST(FileDrag, DropReportsWhereItLandedAndFinishes) {
  FileDrag drag;
  drag.motion(true, {1, 2});
  drag.data({file("a.txt")}, {0, 0});
  // A drop asks for the data again and keeps 300, 400 until it comes, because that answer has no
  // usable position of its own.
  auto dropped = drag.drop({300, 400});
  EXPECT_TRUE(dropped.ours);
  EXPECT_TRUE(dropped.request_data);
  EXPECT_FALSE(drag.leave_pending()) << "GTK's leave right before the drop is not a leave";
  auto done = drag.data({file("a.txt"), file("b.txt")}, {0, 0});
  EXPECT_TRUE(done.finish);
  ASSERT_TRUE(done.event);
  EXPECT_EQ(done.event->kind, WindowEvent::Kind::kDragDrop);
  EXPECT_EQ(done.event->position, (PhysicalPoint{300, 400}));
  // Two paths can only come from the answer to the drop; the list that made the enter held one.
  EXPECT_EQ(done.event->paths.size(), 2u);
  EXPECT_FALSE(drag.ours) << "a finished drop leaves no drag behind";
}

TEST(FileDrag, LeaveAfterEnterIsReportedOnceAtTheOrigin) {
  FileDrag drag;
  drag.motion(true, {5, 5});
  drag.data({file("a.txt")}, {0, 0});
  ASSERT_TRUE(drag.leave_pending());
  auto left = drag.leave();
  ASSERT_TRUE(left);
  EXPECT_EQ(left->kind, WindowEvent::Kind::kDragLeave);
  EXPECT_EQ(left->position, (PhysicalPoint{0, 0}));
  EXPECT_TRUE(left->paths.empty());
  EXPECT_FALSE(drag.leave_pending());
  EXPECT_FALSE(drag.leave()) << "a second leave reports nothing";
}

TEST(FileDrag, OtherDragsAreLeftToTheView) {
  FileDrag drag;
  auto step = drag.motion(false, {5, 5});
  EXPECT_FALSE(step.ours);
  EXPECT_FALSE(step.request_data);
  EXPECT_FALSE(drag.data({file("a.txt")}, {0, 0}).ours);
  EXPECT_FALSE(drag.drop({1, 1}).ours);
  EXPECT_FALSE(drag.leave_pending());
  // Left before its data came: nothing was entered, so nothing leaves.
  drag.motion(true, {5, 5});
  // True as soon as the drag is taken, even before data; leave() then yields an event only if an
  // enter was reported.
  EXPECT_TRUE(drag.leave_pending());
  EXPECT_FALSE(drag.leave());
}

}  // namespace
}  // namespace quarn::fw::gtk
