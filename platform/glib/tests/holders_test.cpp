/*
 * Checks that the GLib owners release what they hold, by counting finalised objects and by reading
 * an error slot between calls. Finalised registers weak references, so its count rises only when
 * an object's last reference is dropped; each block scope ends the owner's life before the final
 * count is read.
 */
#include "quarn/glib/holders.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <vector>

namespace quarn::glib {
namespace {

// Counts finalised objects through weak references, which fire when the last reference goes.
struct Finalised {
  int count = 0;
  void watch(GObject* object) {
    // The callback keeps a raw pointer to this counter, so the counter must outlive the objects it
    // watches.
    g_object_weak_ref(
        object, [](gpointer data, GObject*) { ++static_cast<Finalised*>(data)->count; }, this);
  }
};

TEST(GObjectListPtr, ReleasesEveryObjectItHoldsAndListsThemInOrder) {
  Finalised finalised;
  GList* list = nullptr;
  std::vector<GObject*> made;
  for (int i = 0; i < 3; ++i) {
    auto* object = G_OBJECT(g_object_new(G_TYPE_OBJECT, nullptr));
    finalised.watch(object);
    made.push_back(object);
    // The list takes over the creation reference, the only one there is, so releasing the list
    // finalises the object.
    list = g_list_append(list, object);
  }
  {
    GObjectListPtr owned(list);
    EXPECT_EQ(list_items<GObject>(owned.get()), made);
    EXPECT_EQ(finalised.count, 0);
  }
  EXPECT_EQ(finalised.count, 3);
  EXPECT_TRUE(list_items<GObject>(nullptr).empty());
  GObjectListPtr empty;  // an empty list is a null one, and releasing it is harmless
}

TEST(GHashTablePtr, TheTablesOwnDestroyFunctionsRunWhenItGoes) {
  Finalised finalised;
  auto* value = G_OBJECT(g_object_new(G_TYPE_OBJECT, nullptr));
  finalised.watch(value);
  {
    GHashTablePtr table(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_object_unref));
    // The table takes over both the copied key and the value's only reference.
    g_hash_table_replace(table.get(), g_strdup("key"), value);
    EXPECT_EQ(g_hash_table_lookup(table.get(), "key"), value);
  }
  EXPECT_EQ(finalised.count, 1);
}

TEST(GErrorSlot, KeepsTheLastErrorWithItsKindAndFreesTheOneBefore) {
  GErrorSlot slot;
  EXPECT_FALSE(slot);
  EXPECT_EQ(slot.text("fallback"), "fallback");
  g_set_error_literal(slot.out(), G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "first");
  g_set_error_literal(slot.out(), G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "second");  // out() freed "first"
  ASSERT_TRUE(slot);
  EXPECT_EQ(slot.text("fallback"), "second");
  EXPECT_TRUE(g_error_matches(slot.get(), G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED));
  (void)slot.out();  // cleared for the next call
  EXPECT_FALSE(slot);
}

}  // namespace
}  // namespace quarn::glib
