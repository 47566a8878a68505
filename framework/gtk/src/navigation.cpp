// Navigation hooks of a window (navigation, new-window and download policy) and the downloads of
// the web context, each decided by the window's handlers.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "backend_state.h"
#include "quarn/fw/download_staging.h"

namespace quarn::fw::gtk {

namespace {

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto* w = static_cast<WindowState*>(data);
  try {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
      auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (w->config.on_navigation && !w->config.on_navigation(uri ? uri : "")) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      return FALSE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      // The framework never opens a window; the handler decides what becomes of the URL.
      webkit_policy_decision_ignore(decision);
      if (w->config.on_new_window) w->config.on_new_window(uri ? uri : "");
      return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
      auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      if (!webkit_response_policy_decision_is_mime_type_supported(response)) {
        webkit_policy_decision_download(decision);
        return TRUE;
      }
    }
  } catch (...) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  auto* w = static_cast<WindowState*>(data);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  try {
    if (w->config.on_new_window) w->config.on_new_window(uri ? uri : "");
  } catch (...) {
  }
  return nullptr;
}

// The web view writes a download into a fresh private folder beside the destination, and the
// finished file is renamed onto the destination's name. The name is never opened, so a link put there
// (before or after the handler chose it) is replaced rather than followed: the bytes never land
// anywhere the link points. The folder's marker lets the next start remove what a killed program left.
struct DownloadTag {
  std::string label;
  bool refused = false;
  bool failed = false;
  std::optional<DownloadStaging> staging;
};

// True when the finished file is now at the destination. The empty file that stood at the
// destination when the download began (the handler's own) is taken away again when it failed, while
// it is still that very file, unchanged.
bool finish_staging(DownloadStaging& staging, bool success) {
  bool placed = false;
  if (success) placed = ::rename(staging.file.c_str(), staging.destination.c_str()) == 0;
  if (!placed) (void)remove_placeholder(staging);
  remove_download_staging(staging);
  return placed;
}

DownloadTag* download_tag(WebKitDownload* download) {
  return static_cast<DownloadTag*>(g_object_get_data(G_OBJECT(download), "quarn-download"));
}

void on_download_failed(WebKitDownload* download, GError*, gpointer) {
  if (auto* tag = download_tag(download)) tag->failed = true;
}

void on_download_finished(WebKitDownload* download, gpointer data) {
  auto* impl = static_cast<GtkBackend::Impl*>(data);
  auto* tag = download_tag(download);
  if (tag && tag->refused && tag->staging) {
    remove_download_staging(*tag->staging);
    tag->staging.reset();
  }
  if (tag && !tag->refused) {
    if (auto* w = impl->find(tag->label); w && w->config.on_download) {
      DownloadEvent event;
      event.kind = DownloadEvent::Kind::kFinished;
      const char* uri = webkit_uri_request_get_uri(webkit_download_get_request(download));
      event.url = uri ? uri : "";
      event.success = !tag->failed;
      if (tag->staging) {
        event.success = finish_staging(*tag->staging, event.success);
        event.destination = tag->staging->destination;
        tag->staging.reset();
      } else {
        event.destination = path_from_uri_or_path(webkit_download_get_destination(download));
      }
      try {
        (void)w->config.on_download(event);
      } catch (...) {
      }
    }
  }
  g_signal_handlers_disconnect_by_data(download, impl);
  impl->downloads.erase(download);  // drops our reference
}

gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer data) {
  auto* impl = static_cast<GtkBackend::Impl*>(data);
  auto* tag = download_tag(download);
  WindowState* w = tag ? impl->find(tag->label) : nullptr;
  bool allowed = false;
  DownloadEvent event;
  event.kind = DownloadEvent::Kind::kRequested;
  const char* uri = webkit_uri_request_get_uri(webkit_download_get_request(download));
  event.url = uri ? uri : "";
  const char* folder = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  std::filesystem::path base = folder ? folder : (std::filesystem::path(g_get_home_dir()) / "Downloads");
  event.destination = base / (suggested && *suggested ? suggested : "download");
  // A window without a download handler takes no downloads.
  if (w && w->config.on_download) {
    try {
      allowed = w->config.on_download(event);
    } catch (...) {
      allowed = false;
    }
  }
  if (!allowed || !event.destination) {
    if (tag) tag->refused = true;
    webkit_download_cancel(download);
    return TRUE;
  }
  std::optional<DownloadStaging> staging;
  if (tag) {
    if (auto begun = begin_download_staging(*event.destination)) staging = std::move(*begun);
  }
  GCharPtr dest_uri(staging ? g_filename_to_uri(staging->file.c_str(), nullptr, nullptr) : nullptr);
  if (!dest_uri) {
    if (staging) remove_download_staging(*staging);
    // The empty file the handler made for it has no download coming.
    if (empty_regular_file(*event.destination)) ::unlink(event.destination->c_str());
    if (tag) tag->refused = true;
    webkit_download_cancel(download);
    return TRUE;
  }
  tag->staging = std::move(staging);
  webkit_download_set_destination(download, dest_uri.get());
  return TRUE;
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  auto* impl = static_cast<GtkBackend::Impl*>(data);
  WindowState* w = impl->find_view(webkit_download_get_web_view(download));
  auto* tag = new DownloadTag{w ? w->label : std::string(), false, false, std::nullopt};
  g_object_set_data_full(G_OBJECT(download), "quarn-download", tag,
                         [](gpointer p) { delete static_cast<DownloadTag*>(p); });
  impl->downloads.emplace(download, add_ref(download));
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), impl);
  g_signal_connect(download, "failed", G_CALLBACK(on_download_failed), impl);
  g_signal_connect(download, "finished", G_CALLBACK(on_download_finished), impl);
}

}  // namespace

void connect_navigation_hooks(WindowState& w) {
  g_signal_connect(w.view, "decide-policy", G_CALLBACK(on_decide_policy), &w);
  g_signal_connect(w.view, "create", G_CALLBACK(on_create), &w);
}

void connect_downloads(GtkBackend::Impl& impl) {
  g_signal_connect(impl.context.get(), "download-started", G_CALLBACK(on_download_started), &impl);
}

void disconnect_downloads(GtkBackend::Impl& impl) {
  for (auto& [download, ref] : impl.downloads) {
    g_signal_handlers_disconnect_by_data(download, &impl);
    // A download cut off by the end leaves nothing in its private folder.
    if (auto* tag = download_tag(download); tag && tag->staging) {
      webkit_download_cancel(download);
      remove_download_staging(*tag->staging);
      tag->staging.reset();
    }
  }
  impl.downloads.clear();
}

}  // namespace quarn::fw::gtk
