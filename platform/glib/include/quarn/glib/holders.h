#pragma once
// Owners for GLib references (GObjects, D-Bus connections and proxies, variants, bytes, errors,
// strings, loops): each releases its reference when it goes, so that no path (early return,
// exception, teardown) forgets an unref or a free. Every module that talks GLib uses these.
#include <glib-object.h>

#include <memory>
#include <string>
#include <vector>

namespace quarn::glib {

struct GObjectUnref {
  void operator()(gpointer object) const {
    if (object) g_object_unref(object);
  }
};
struct GBytesUnref {
  void operator()(GBytes* bytes) const {
    if (bytes) g_bytes_unref(bytes);
  }
};
struct GErrorFree {
  void operator()(GError* error) const {
    if (error) g_error_free(error);
  }
};
struct GFree {
  void operator()(gpointer memory) const { g_free(memory); }
};
struct GVariantUnref {
  void operator()(GVariant* variant) const {
    if (variant) g_variant_unref(variant);
  }
};
struct GMainContextUnref {
  void operator()(GMainContext* context) const {
    if (context) g_main_context_unref(context);
  }
};
struct GMainLoopUnref {
  void operator()(GMainLoop* loop) const {
    if (loop) g_main_loop_unref(loop);
  }
};
struct GHashTableUnref {
  void operator()(GHashTable* table) const {
    if (table) g_hash_table_unref(table);
  }
};
struct GKeyFileFree {
  void operator()(GKeyFile* file) const {
    if (file) g_key_file_free(file);
  }
};
struct GStrvFree {
  void operator()(gchar** list) const { g_strfreev(list); }
};
struct GObjectListFree {
  void operator()(GList* list) const { g_list_free_full(list, g_object_unref); }
};

// One reference to a GObject (a widget, a web context, a pixbuf, a request...).
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;
using GBytesPtr = std::unique_ptr<GBytes, GBytesUnref>;
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;
// A string that GLib hands over to the caller (g_filename_from_uri, g_strdup...).
using GCharPtr = std::unique_ptr<gchar, GFree>;
using GMainLoopPtr = std::unique_ptr<GMainLoop, GMainLoopUnref>;
using GMainContextPtr = std::unique_ptr<GMainContext, GMainContextUnref>;
// A variant held by reference (a D-Bus reply, a sunk floating variant).
using GVariantPtr = std::unique_ptr<GVariant, GVariantUnref>;
// A hash table held by reference; its own destroy functions free its keys and values.
using GHashTablePtr = std::unique_ptr<GHashTable, GHashTableUnref>;
using GKeyFilePtr = std::unique_ptr<GKeyFile, GKeyFileFree>;
// A NULL-ended string list that GLib hands over (g_key_file_get_string_list, g_strsplit...).
using GStrvPtr = std::unique_ptr<gchar*, GStrvFree>;
// A list that owns one reference to each GObject in it (a search's result, a transfer-full list).
using GObjectListPtr = std::unique_ptr<GList, GObjectListFree>;

// The elements of a list, borrowed from it.
template <class T>
std::vector<T*> list_items(const GList* list) {
  std::vector<T*> out;
  for (const GList* l = list; l; l = l->next) out.push_back(static_cast<T*>(l->data));
  return out;
}

// Takes over a reference the caller already owns (a *_new result, a transfer-full getter).
template <class T>
GObjectPtr<T> adopt_ref(T* object) {
  return GObjectPtr<T>(object);
}

// Adds a reference of our own to an object someone else owns.
template <class T>
GObjectPtr<T> add_ref(T* object) {
  if (object) g_object_ref(object);
  return GObjectPtr<T>(object);
}

// Receives a GError out-parameter and frees what it got:
//   GErrorSlot error;
//   if (!g_something(..., error.out())) return fail(error.text("could not do something"));
class GErrorSlot {
 public:
  GErrorSlot() = default;
  GErrorSlot(const GErrorSlot&) = delete;
  GErrorSlot& operator=(const GErrorSlot&) = delete;
  ~GErrorSlot() { GErrorFree{}(error_); }

  GError** out() {
    GErrorFree{}(error_);
    error_ = nullptr;
    return &error_;
  }
  // The error's message, or `fallback` when the call left none.
  std::string text(const char* fallback) const { return error_ && error_->message ? error_->message : fallback; }
  // The error the call left, if any (its domain and code), still owned by the slot.
  const GError* get() const { return error_; }
  explicit operator bool() const { return error_ != nullptr; }

 private:
  GError* error_ = nullptr;
};

}  // namespace quarn::glib
