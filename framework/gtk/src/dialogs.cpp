// The save dialog and printing. Both outlive the call that opened them, so neither holds the backend
// itself: a save dialog is tracked by the backend, which answers and destroys it when the loop ends,
// and a queued print reaches the backend through the anchor.
#include <algorithm>

#include "backend_state.h"

namespace quarn::fw::gtk {

namespace {

void answer(SaveDialogCallback done, SaveDialogResult result) {
  if (!done) return;
  try {
    done(std::move(result));
  } catch (...) {
    // The caller's failure stays with the caller; nothing may unwind into GTK.
  }
}

// Takes the dialog out of the backend's list; null when it was already answered.
std::shared_ptr<OpenDialog> take_dialog(GtkBackend::Impl& impl, const OpenDialog* open) {
  auto it = std::find_if(impl.dialogs.begin(), impl.dialogs.end(),
                         [open](const std::shared_ptr<OpenDialog>& d) { return d.get() == open; });
  if (it == impl.dialogs.end()) return nullptr;
  auto taken = std::move(*it);
  impl.dialogs.erase(it);
  return taken;
}

void on_save_response(GtkNativeDialog* native, gint response, gpointer data) {
  // The handler is disconnected before its OpenDialog or the backend can go, so `data` is live.
  auto* open = static_cast<OpenDialog*>(data);
  std::shared_ptr<OpenDialog> taken = take_dialog(*open->impl, open);
  if (!taken) return;
  std::optional<std::filesystem::path> chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (GCharPtr file{gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(native))}) chosen = std::filesystem::path(file.get());
  }
  g_signal_handler_disconnect(native, taken->response_handler);
  SaveDialogCallback done = std::move(taken->done);
  // Our reference goes with `taken`, at the end of this handler, as GTK's own examples do.
  answer(std::move(done), chosen);
}

}  // namespace

void GtkBackend::save_dialog_impl(const SaveDialogOptions& options, SaveDialogCallback done) {
  // No loop will bring the user's answer any more.
  if (impl_->anchor->loop_ended()) {
    answer(std::move(done), std::optional<std::filesystem::path>());
    return;
  }
  GtkWindow* parent = nullptr;
  if (options.parent_label) {
    if (WindowState* w = impl_->find(*options.parent_label)) parent = GTK_WINDOW(w->window);
  }
  auto open = std::make_shared<OpenDialog>();
  open->impl = impl_.get();
  open->done = std::move(done);
  open->dialog = adopt_ref(gtk_file_chooser_native_new(options.title.empty() ? "Save" : options.title.c_str(), parent,
                                                       GTK_FILE_CHOOSER_ACTION_SAVE, "_Save", "_Cancel"));
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(open->dialog.get());
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  if (options.directory) gtk_file_chooser_set_current_folder(chooser, options.directory->c_str());
  if (!options.file_name.empty()) gtk_file_chooser_set_current_name(chooser, options.file_name.c_str());
  for (const auto& filter : options.filters) {
    GtkFileFilter* f = gtk_file_filter_new();
    gtk_file_filter_set_name(f, filter.name.c_str());
    for (const auto& ext : filter.extensions) gtk_file_filter_add_pattern(f, ("*." + ext).c_str());
    gtk_file_chooser_add_filter(chooser, f);  // takes the floating reference
  }
  open->response_handler = g_signal_connect(open->dialog.get(), "response", G_CALLBACK(on_save_response), open.get());
  impl_->dialogs.push_back(open);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(open->dialog.get()));
}

void GtkBackend::Impl::close_dialogs() {
  // Answers may open new dialogs (answered at once now that the loop has ended) or re-enter here.
  while (!dialogs.empty()) {
    std::shared_ptr<OpenDialog> open = std::move(dialogs.back());
    dialogs.pop_back();
    g_signal_handler_disconnect(open->dialog.get(), open->response_handler);
    gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(open->dialog.get()));
    open->dialog.reset();
    answer(std::move(open->done), std::optional<std::filesystem::path>());
  }
}

Status GtkBackend::print_impl(const std::string& label) {
  if (!impl_->find(label)) return fail(no_window(label));
  // The print dialog runs its own loop: open it from the main loop, after the caller has answered.
  // The job may outlive the backend, so it holds the anchor and finds the window again when it runs.
  struct PrintJob {
    std::shared_ptr<BackendAnchor> anchor;
    std::string label;
  };
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* job = static_cast<PrintJob*>(data);
        GtkBackend::Impl* impl = job->anchor->impl;
        WindowState* w = impl ? impl->find(job->label) : nullptr;
        if (!w) return G_SOURCE_REMOVE;
        auto operation = adopt_ref(webkit_print_operation_new(w->view));
        webkit_print_operation_run_dialog(operation.get(), GTK_WINDOW(w->window));
        return G_SOURCE_REMOVE;
      },
      new PrintJob{impl_->anchor, label}, [](gpointer data) { delete static_cast<PrintJob*>(data); });
  return {};
}

}  // namespace quarn::fw::gtk
