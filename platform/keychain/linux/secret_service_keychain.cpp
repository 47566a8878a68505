// Keychain items kept by the freedesktop Secret Service (libsecret), one secret per item, with the
// item's identity in its attributes. Used only when a Secret Service answers on the session bus.
#include <libsecret/secret.h>

#include <mutex>
#include <string>

#include "quarn/base/crypto.h"
#include "secret_service.h"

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

struct Attributes {
  GHashTable* table = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
  ~Attributes() { g_hash_table_unref(table); }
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

// A locked collection or a dismissed prompt is the store refusing to interact; anything else means
// the service could not do the work.
OSStatus status_of(GError* error) {
  OSStatus status = kNotAvailable;
  if (error && error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED) {
    status = kInteractionNotAllowed;
  }
  if (error) g_error_free(error);
  return status;
}

class SecretServiceKeychain final : public Keychain {
 public:
  explicit SecretServiceKeychain(SecretService* service) : service_(service) {}
  ~SecretServiceKeychain() override { g_object_unref(service_); }

  OSStatus add(const Item& item) override {
    if (item.query.synchronizable) return kParam;
    std::lock_guard lock(mu_);
    Attributes exact;
    fill(exact, item.query, true);
    auto found = lookup(exact);
    if (found.status == kSuccess) return kDuplicateItem;
    if (found.status != kItemNotFound) return found.status;
    exact.set("accessibility", std::string(accessibility_name(item.accessibility)));
    SecretValue* value = secret_value_new(reinterpret_cast<const gchar*>(item.data.data()),
                                          static_cast<gssize>(item.data.size()), "application/octet-stream");
    std::string label = item.query.service + " " + item.query.account;
    GError* error = nullptr;
    gboolean ok = secret_service_store_sync(service_, schema(), exact.table, SECRET_COLLECTION_DEFAULT,
                                            label.c_str(), value, nullptr, &error);
    secret_value_unref(value);
    return ok ? kSuccess : status_of(error);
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
    GError* error = nullptr;
    GList* items = secret_service_search_sync(
        service_, schema(), attrs.table, static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK),
        nullptr, &error);
    if (error) return status_of(error);
    if (!items) return kItemNotFound;
    OSStatus status = kSuccess;
    for (GList* l = items; l && status == kSuccess; l = l->next) {
      auto* item = static_cast<SecretItem*>(l->data);
      if (changes.data) {
        SecretValue* value = secret_value_new(reinterpret_cast<const gchar*>(changes.data->data()),
                                              static_cast<gssize>(changes.data->size()), "application/octet-stream");
        if (!secret_item_set_secret_sync(item, value, nullptr, &error)) status = status_of(error);
        error = nullptr;
        secret_value_unref(value);
      }
      if (status == kSuccess && changes.accessibility) {
        GHashTable* current = secret_item_get_attributes(item);
        g_hash_table_replace(current, g_strdup("accessibility"),
                             g_strdup(std::string(accessibility_name(*changes.accessibility)).c_str()));
        if (!secret_item_set_attributes_sync(item, schema(), current, nullptr, &error)) status = status_of(error);
        error = nullptr;
        g_hash_table_unref(current);
      }
    }
    g_list_free_full(items, g_object_unref);
    return status;
  }

  OSStatus remove(const Query& query) override {
    if (query.synchronizable) return kItemNotFound;
    std::lock_guard lock(mu_);
    Attributes attrs;
    fill(attrs, query, false);
    GError* error = nullptr;
    gboolean removed = secret_service_clear_sync(service_, schema(), attrs.table, nullptr, &error);
    if (error) return status_of(error);
    return removed ? kSuccess : kItemNotFound;
  }

 private:
  // Caller holds mu_.
  CopyResult lookup(Attributes& attrs) {
    GError* error = nullptr;
    SecretValue* value = secret_service_lookup_sync(service_, schema(), attrs.table, nullptr, &error);
    if (error) return {status_of(error), std::nullopt};
    if (!value) return {kItemNotFound, std::nullopt};
    gsize len = 0;
    const gchar* data = secret_value_get(value, &len);
    Bytes bytes(reinterpret_cast<const std::uint8_t*>(data), reinterpret_cast<const std::uint8_t*>(data) + len);
    secret_value_unref(value);
    return {kSuccess, std::move(bytes)};
  }

  SecretService* service_;
  std::mutex mu_;
};

}  // namespace

std::shared_ptr<Keychain> open_secret_service_keychain() {
  GError* error = nullptr;
  // Drop a service handle cached by an earlier open, so the answer reflects the bus as it is now.
  secret_service_disconnect();
  // Opening a session makes a round trip to the service, so an absent service fails here.
  SecretService* service = secret_service_get_sync(
      static_cast<SecretServiceFlags>(SECRET_SERVICE_OPEN_SESSION | SECRET_SERVICE_LOAD_COLLECTIONS), nullptr,
      &error);
  if (!service) {
    if (error) g_error_free(error);
    return nullptr;
  }
  return std::make_shared<SecretServiceKeychain>(service);
}

}  // namespace quarn::keychain
