#include "quarn/keychain/secret_service_keychain.h"

#include <libsecret/secret.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "quarn/dbus/session_bus.h"
#include "quarn/glib/holders.h"

namespace quarn::keychain {
namespace {

const SecretSchema* schema() {
  static const SecretSchema s = {
      "com.quarnhaven.keychain.GenericPassword",
      SECRET_SCHEMA_NONE,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"access_group", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"data_protection", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"accessibility", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

// Items added without a group; a query without a group matches every group, as on the system store.
constexpr const char* kDefaultGroup = "default";

using glib::GErrorSlot;
using glib::GObjectPtr;

struct ValueUnref {
  void operator()(SecretValue* value) const { secret_value_unref(value); }
};
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;

// A list of SecretItem references from a search.
struct ItemList {
  glib::GObjectListPtr head;
  std::vector<SecretItem*> items() const { return glib::list_items<SecretItem>(head.get()); }
};

struct Attributes {
  glib::GHashTablePtr owned{g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free)};
  GHashTable* table = owned.get();
  void set(const char* key, const std::string& value) {
    g_hash_table_replace(table, g_strdup(key), g_strdup(value.c_str()));
  }
};

void fill(Attributes& attrs, const Query& q, bool for_add) {
  attrs.set("service", q.service);
  attrs.set("account", q.account);
  attrs.set("data_protection", q.data_protection_keychain ? "1" : "0");
  if (q.access_group) {
    attrs.set("access_group", *q.access_group);
  } else if (for_add) {
    attrs.set("access_group", kDefaultGroup);
  }
}

ValuePtr value_of(const Bytes& data) {
  return ValuePtr(secret_value_new(reinterpret_cast<const gchar*>(data.data()), static_cast<gssize>(data.size()),
                                   "application/octet-stream"));
}

// A locked collection is one we could only use after a prompt, which this keychain never shows: the
// store cannot serve this program, so it answers as the system does for a program without keychain
// access (callers then keep their secrets elsewhere). Anything else means the service could not do
// the work.
OSStatus status_of(const GErrorSlot& error) {
  if (g_error_matches(error.get(), SECRET_ERROR, SECRET_ERROR_IS_LOCKED)) return kMissingEntitlement;
  return kNotAvailable;
}

// The order in which items of one identity count as added: creation time, then object path (the
// service numbers its paths in creation order; shorter numbers first).
std::string object_path(SecretItem* item) { return g_dbus_proxy_get_object_path(G_DBUS_PROXY(item)); }

auto creation_order(SecretItem* item) {
  std::string path = object_path(item);
  return std::make_tuple(secret_item_get_created(item), path.size(), path);
}

class SecretServiceKeychain final : public Keychain {
 public:
  explicit SecretServiceKeychain(GObjectPtr<SecretService> service) : service_(std::move(service)) {}

  // The Secret Service has no "create unless present": CreateItem either replaces an item with the
  // same attributes or files a second one. So an add creates without replacing and then looks at
  // every item of that identity: when ours is not the first one created, another caller got there
  // first (before us or at the same time), and we remove ours and answer kDuplicateItem. Every racer
  // sees the same order, so exactly one of them keeps its item. What stays racy: a caller that dies
  // between creating and removing its losing item leaves a second item behind (lookups may then find
  // either), and a service whose paths do not follow creation order can let two adds within the same
  // second both win.
  OSStatus add(const Item& item) override {
    if (item.query.synchronizable) return kParam;
    std::lock_guard lock(mu_);
    Attributes exact;
    fill(exact, item.query, true);
    auto found = lookup(exact);
    if (found.status == kSuccess) return kDuplicateItem;
    if (found.status != kItemNotFound) return found.status;

    GErrorSlot error;
    GObjectPtr<SecretCollection> collection(
        secret_collection_for_alias_sync(service_.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr,
                                         error.out()));
    if (error) return status_of(error);
    // No default collection (making one takes a prompt) or a locked one (unlocking takes a prompt):
    // nowhere to keep the item. Never the session collection, which forgets everything when the
    // daemon stops.
    if (!collection || secret_collection_get_locked(collection.get())) return kMissingEntitlement;
    Attributes stored;
    fill(stored, item.query, true);
    stored.set("accessibility", std::string(accessibility_name(item.accessibility)));
    std::string label = item.query.service + " " + item.query.account;
    auto value = value_of(item.data);
    GObjectPtr<SecretItem> created(secret_item_create_sync(collection.get(), schema(), stored.table, label.c_str(),
                                                           value.get(), SECRET_ITEM_CREATE_NONE, nullptr, error.out()));
    if (error) return status_of(error);
    if (!created) return kMissingEntitlement;  // no item and no error: the store declined (a dismissed prompt)

    // A racer removing its losing item while we load the list makes the search fail on an item that
    // is gone; that is no failure of ours, so look again.
    ItemList same;
    for (int attempt = 0;; ++attempt) {
      same.head.reset(
          secret_service_search_sync(service_.get(), schema(), exact.table, SECRET_SEARCH_ALL, nullptr, error.out()));
      if (!error) break;
      if (attempt == 4) return status_of(error);
    }
    SecretItem* first = nullptr;
    for (SecretItem* other : same.items()) {
      if (!first || creation_order(other) < creation_order(first)) first = other;
    }
    if (!first || object_path(first) == object_path(created.get())) return kSuccess;
    GErrorSlot remove_error;  // a failed removal leaves our item behind (see above)
    (void)secret_item_delete_sync(created.get(), nullptr, remove_error.out());
    return kDuplicateItem;
  }

  CopyResult copy_matching(const Query& query) override {
    if (query.synchronizable) return {kItemNotFound, std::nullopt};
    std::lock_guard lock(mu_);
    Attributes attrs;
    fill(attrs, query, false);
    return lookup(attrs);
  }

  OSStatus update(const Query& query, const Changes& changes) override {
    if (query.synchronizable) return kItemNotFound;
    std::lock_guard lock(mu_);
    Attributes attrs;
    fill(attrs, query, false);
    ItemList found;
    if (OSStatus st = search(attrs, found); st != kSuccess) return st;
    GErrorSlot error;
    for (SecretItem* item : found.items()) {
      if (changes.data) {
        auto value = value_of(*changes.data);
        if (!secret_item_set_secret_sync(item, value.get(), nullptr, error.out())) return status_of(error);
      }
      if (changes.accessibility) {
        glib::GHashTablePtr current(secret_item_get_attributes(item));
        g_hash_table_replace(current.get(), g_strdup("accessibility"),
                             g_strdup(std::string(accessibility_name(*changes.accessibility)).c_str()));
        if (!secret_item_set_attributes_sync(item, schema(), current.get(), nullptr, error.out())) {
          return status_of(error);
        }
      }
    }
    return kSuccess;
  }

  OSStatus remove(const Query& query) override {
    if (query.synchronizable) return kItemNotFound;
    std::lock_guard lock(mu_);
    Attributes attrs;
    fill(attrs, query, false);
    ItemList found;
    if (OSStatus st = search(attrs, found); st != kSuccess) return st;
    for (SecretItem* item : found.items()) {
      GErrorSlot error;
      if (!secret_item_delete_sync(item, nullptr, error.out())) return status_of(error);
    }
    return kSuccess;
  }

 private:
  // Every item of the identity, without unlocking anything (that would prompt): kSuccess with at least
  // one item, kItemNotFound, or kMissingEntitlement when one of them is locked, so that no call works
  // on part of an identity. A keyring that hides its locked items shows none of them and answers
  // kItemNotFound. Caller holds mu_.
  OSStatus search(Attributes& attrs, ItemList& found) {
    GErrorSlot error;
    found.head.reset(
        secret_service_search_sync(service_.get(), schema(), attrs.table, SECRET_SEARCH_ALL, nullptr, error.out()));
    if (error) return status_of(error);
    if (!found.head) return kItemNotFound;
    for (SecretItem* item : found.items()) {
      if (secret_item_get_locked(item)) return kMissingEntitlement;
    }
    return kSuccess;
  }

  // The data of the identity's first item in creation order (the one add() keeps when two were made at
  // once). Caller holds mu_.
  CopyResult lookup(Attributes& attrs) {
    ItemList found;
    if (OSStatus st = search(attrs, found); st != kSuccess) return {st, std::nullopt};
    SecretItem* first = nullptr;
    for (SecretItem* item : found.items()) {
      if (!first || creation_order(item) < creation_order(first)) first = item;
    }
    GErrorSlot error;
    if (!secret_item_load_secret_sync(first, nullptr, error.out())) return {status_of(error), std::nullopt};
    ValuePtr value(secret_item_get_secret(first));
    if (!value) return {kNotAvailable, std::nullopt};
    gsize len = 0;
    const auto* data = reinterpret_cast<const std::uint8_t*>(secret_value_get(value.get(), &len));
    return {kSuccess, Bytes(data, data + len)};
  }

  GObjectPtr<SecretService> service_;
  // One call at a time on this connection; other connections and processes are ordered by add().
  std::mutex mu_;
};

class OnFirstUse final : public Keychain {
 public:
  OSStatus add(const Item& item) override { return opened().add(item); }
  CopyResult copy_matching(const Query& query) override { return opened().copy_matching(query); }
  OSStatus update(const Query& query, const Changes& changes) override { return opened().update(query, changes); }
  OSStatus remove(const Query& query) override { return opened().remove(query); }

 private:
  Keychain& opened() {
    std::call_once(once_, [this] {
      auto service = open_secret_service_keychain();
      keychain_ = service ? std::move(service).value() : unavailable_keychain();
    });
    return *keychain_;
  }

  std::once_flag once_;
  std::shared_ptr<Keychain> keychain_;
};

}  // namespace

Result<std::shared_ptr<Keychain>> open_secret_service_keychain() {
  // Without a bus named, GLib would autolaunch one (and that bus a keyring daemon with nowhere to
  // store anything). With one named, GLib connects to the same bus we found.
  if (!dbus::session_bus_address()) return fail("secret service: no session bus");
  GErrorSlot error;
  // A service object of our own rather than the process-wide one, so that the answer reflects the
  // bus as it is now. Opening a session makes a round trip, so an absent service fails here.
  GObjectPtr<SecretService> service(secret_service_open_sync(
      SECRET_TYPE_SERVICE, nullptr,
      static_cast<SecretServiceFlags>(SECRET_SERVICE_OPEN_SESSION | SECRET_SERVICE_LOAD_COLLECTIONS), nullptr,
      error.out()));
  if (!service) return fail("secret service: " + error.text("no answer"));
  return std::shared_ptr<Keychain>(std::make_shared<SecretServiceKeychain>(std::move(service)));
}

std::shared_ptr<Keychain> secret_service_keychain_on_first_use() { return std::make_shared<OnFirstUse>(); }

}  // namespace quarn::keychain
