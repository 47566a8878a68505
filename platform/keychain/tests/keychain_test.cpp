/*
 * Tests the in-memory FakeKeychain and the helpers shared by the keychains. The fake is first held
 * to the rules of a store: duplicates, groups, separate keychains and synchronizable queries. Then
 * come its staging tools, which are scripted statuses, the call log and a hook that runs before a
 * call takes effect. The last tests cover the unavailable keychain, the status text and the
 * accessibility names.
 */
#include <gtest/gtest.h>

#include "quarn/keychain/fake_keychain.h"
#include "quarn/keychain/keychain.h"

namespace quarn::keychain {
namespace {

// The default argument is a named group, so push_query() asks for that group alone; pass
// std::nullopt to ask without one.
Query push_query(std::optional<std::string> group = "Q2X7LM4RTB.com.quarnhaven.shared") {
  return Query{"com.quarnhaven.push", "x25519", std::move(group), true, false};
}

Item item_of(Query q, std::string_view text, Accessibility a = Accessibility::kAfterFirstUnlockThisDeviceOnly) {
  return Item{std::move(q), Bytes(text.begin(), text.end()), a};
}

TEST(FakeKeychain, AddCopyUpdateRemoveFollowTheStoreRules) {
  FakeKeychain kc;
  EXPECT_EQ(kc.copy_matching(push_query()).status, kItemNotFound);
  EXPECT_EQ(kc.remove(push_query()), kItemNotFound);
  // A change set with nothing in it still reports the missing item.
  EXPECT_EQ(kc.update(push_query(), Changes{}), kItemNotFound);

  EXPECT_EQ(kc.add(item_of(push_query(), "one")), kSuccess);
  EXPECT_EQ(kc.add(item_of(push_query(), "two")), kDuplicateItem);
  auto got = kc.copy_matching(push_query());
  ASSERT_EQ(got.status, kSuccess);
  EXPECT_EQ(got.data, Bytes({'o', 'n', 'e'}));

  // Only the accessibility is given, so the data must still read "one" afterwards.
  EXPECT_EQ(kc.update(push_query(), Changes{std::nullopt, Accessibility::kWhenUnlocked}), kSuccess);
  auto stored = kc.find(push_query());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->accessibility, Accessibility::kWhenUnlocked);
  EXPECT_EQ(stored->data, Bytes({'o', 'n', 'e'}));

  EXPECT_EQ(kc.remove(push_query()), kSuccess);
  EXPECT_EQ(kc.remove(push_query()), kItemNotFound);
  EXPECT_TRUE(kc.items().empty());
}

TEST(FakeKeychain, GroupsKeychainsAndAccountsAreSeparateItems) {
  FakeKeychain kc("TEAM000000.com.quarnhaven.app");
  ASSERT_EQ(kc.add(item_of(push_query(std::nullopt), "default")), kSuccess);
  // No group in a query matches any group; a named group only itself.
  EXPECT_EQ(kc.copy_matching(push_query(std::nullopt)).status, kSuccess);
  // The item was added without a group and is found under the name given to the constructor, so
  // the fake files such items in that group.
  EXPECT_EQ(kc.copy_matching(push_query("TEAM000000.com.quarnhaven.app")).status, kSuccess);
  EXPECT_EQ(kc.copy_matching(push_query()).status, kItemNotFound);
  EXPECT_EQ(kc.add(item_of(push_query(), "shared")), kSuccess);

  Query file_keychain = push_query();
  file_keychain.data_protection_keychain = false;
  EXPECT_EQ(kc.copy_matching(file_keychain).status, kItemNotFound);

  Query other_account = push_query();
  other_account.account = "x25519-old";
  EXPECT_EQ(kc.copy_matching(other_account).status, kItemNotFound);

  Query synced = push_query();
  synced.synchronizable = true;
  EXPECT_EQ(kc.add(item_of(synced, "s")), kParam);
  EXPECT_EQ(kc.copy_matching(synced).status, kItemNotFound);
  // The "default" and "shared" items; the refused synchronizable add left nothing behind.
  EXPECT_EQ(kc.items().size(), 2u);
}

TEST(FakeKeychain, ScriptedStatusesAreUsedInOrderThenTheStoreAnswers) {
  FakeKeychain kc;
  kc.script(Op::kAdd, kMissingEntitlement);
  kc.script(Op::kAdd, kInteractionNotAllowed);
  EXPECT_EQ(kc.add(item_of(push_query(), "k")), kMissingEntitlement);
  EXPECT_EQ(kc.add(item_of(push_query(), "k")), kInteractionNotAllowed);
  // A scripted status replaces the operation: the two adds above stored nothing, which is why the
  // next one succeeds instead of answering kDuplicateItem.
  EXPECT_TRUE(kc.items().empty());
  EXPECT_EQ(kc.add(item_of(push_query(), "k")), kSuccess);

  // With a count of -1 the status is not used up after one call; it holds until clear_scripts(),
  // and the item stays stored meanwhile.
  kc.script(Op::kRemove, kUserCanceled, -1);
  EXPECT_EQ(kc.remove(push_query()), kUserCanceled);
  EXPECT_EQ(kc.remove(push_query()), kUserCanceled);
  EXPECT_EQ(kc.items().size(), 1u);
  kc.clear_scripts();
  EXPECT_EQ(kc.remove(push_query()), kSuccess);

  // Success without data is a combination callers may have to handle, and a script can stage it
  // although the item was removed.
  kc.script_copy(CopyResult{kSuccess, std::nullopt});
  auto odd = kc.copy_matching(push_query());
  EXPECT_EQ(odd.status, kSuccess);
  EXPECT_FALSE(odd.data);

  auto calls = kc.calls();
  // Three adds, three removes and one copy make seven. Scripted calls are logged with the status
  // they returned, while items() and the scripting calls do not count.
  ASSERT_EQ(calls.size(), 7u);
  EXPECT_EQ(calls[0].op, Op::kAdd);
  EXPECT_EQ(calls[0].status, kMissingEntitlement);
  EXPECT_EQ(calls[6].op, Op::kCopyMatching);
}

TEST(FakeKeychain, HookCanStageAnotherCallersAdd) {
  auto kc = std::make_shared<FakeKeychain>();
  bool raced = false;
  // The hook runs before add() looks for an existing item, so "theirs" is already stored when
  // "mine" is checked. The raced flag limits it to one insertion.
  kc->set_before_call([&](Op op, const Query& q) {
    if (op == Op::kAdd && !raced) {
      raced = true;
      kc->put(item_of(q, "theirs"));
    }
  });
  EXPECT_EQ(kc->add(item_of(push_query(), "mine")), kDuplicateItem);
  EXPECT_EQ(kc->copy_matching(push_query()).data, Bytes({'t', 'h', 'e', 'i', 'r', 's'}));
}

TEST(Keychain, UnavailableAnswersMissingEntitlementEverywhere) {
  auto kc = unavailable_keychain();
  EXPECT_EQ(kc->add(item_of(push_query(), "k")), kMissingEntitlement);
  EXPECT_EQ(kc->copy_matching(push_query()).status, kMissingEntitlement);
  EXPECT_EQ(kc->update(push_query(), Changes{}), kMissingEntitlement);
  EXPECT_EQ(kc->remove(push_query()), kMissingEntitlement);
}

TEST(Keychain, StatusTextAndAccessibilityNames) {
  EXPECT_EQ(status_text(kMissingEntitlement), "keychain error -34018");
  EXPECT_EQ(status_text(0), "keychain error 0");
  for (auto a : {Accessibility::kWhenUnlocked, Accessibility::kAfterFirstUnlock,
                 Accessibility::kWhenUnlockedThisDeviceOnly, Accessibility::kAfterFirstUnlockThisDeviceOnly,
                 Accessibility::kWhenPasscodeSetThisDeviceOnly}) {
    // A class without a row in the name table would fail here, as its fallback name leads back to
    // a different class or to none.
    EXPECT_EQ(accessibility_from_name(accessibility_name(a)), a);
  }
  EXPECT_FALSE(accessibility_from_name("ak"));
}

}  // namespace
}  // namespace quarn::keychain
