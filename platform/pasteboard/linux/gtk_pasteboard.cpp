/*
 * Puts typed strings on the GTK clipboard and serves them on demand. Clearing or setting changes
 * the map in State, and offer() then announces the full list of targets again. The values stay
 * here until a reader asks, when get_contents finds the State through the owner object and answers
 * from the map as it is then. The same owner object lets on_owner_change tell our offers from a
 * foreign copy, which empties the map and moves the count.
 */
#include "quarn/pasteboard/gtk_pasteboard.h"

#include <gtk/gtk.h>

#include <vector>

#include "quarn/glib/holders.h"

namespace quarn::pasteboard {

struct GtkPasteboard::State {
  GtkClipboard* clipboard = nullptr;  // owned by GTK
  glib::GObjectPtr<GObject> owner;    // marks the clipboard as ours
  gulong owner_change = 0;
  std::map<std::string, std::string, std::less<>> contents;
  std::int64_t change_count = 0;
};

namespace {

constexpr const char* kTextTargets[] = {"UTF8_STRING", "STRING", "TEXT", "text/plain;charset=utf-8"};

void get_contents(GtkClipboard*, GtkSelectionData* selection, guint info, gpointer owner) {
  // The callback receives the owner object, not the State. The destructor sets this entry to null,
  // after which a late request is left unanswered.
  auto* state = static_cast<GtkPasteboard::State*>(g_object_get_data(G_OBJECT(owner), "quarn-pasteboard"));
  if (state == nullptr) return;
  GdkAtom target = gtk_selection_data_get_target(selection);
  glib::GCharPtr name(gdk_atom_name(target));
  std::string target_name = name ? name.get() : "";
  // Info 0 marks the plain text targets, which all answer with the kStringType value, or with
  // empty text when none is set.
  if (info == 0) {
    auto text = state->contents.find(kStringType);
    const std::string empty;
    const std::string& value = text != state->contents.end() ? text->second : empty;
    gtk_selection_data_set_text(selection, value.c_str(), static_cast<gint>(value.size()));
    return;
  }
  std::string value;
  // The hint is offered without an entry in the map, so its value has to be supplied here.
  if (target_name == kPasswordManagerHint) {
    value = "secret";
  } else if (auto it = state->contents.find(target_name); it != state->contents.end()) {
    value = it->second;
  }
  gtk_selection_data_set(selection, target, 8, reinterpret_cast<const guchar*>(value.data()), static_cast<gint>(value.size()));
}

// Nothing to release: the map belongs to State, and losing the clipboard is handled in
// on_owner_change.
void clear_contents_callback(GtkClipboard*, gpointer) {}

void on_owner_change(GtkClipboard* clipboard, GdkEvent*, gpointer data) {
  // Our own offers keep us the owner; another owner is another program's (or widget's) copy.
  auto* state = static_cast<GtkPasteboard::State*>(data);
  if (gtk_clipboard_get_owner(clipboard) != state->owner.get()) {
    state->contents.clear();
    ++state->change_count;
  }
}

// Offers the contents again under every target they need; empty contents are offered as empty
// text, so that the clipboard stays ours and what another program had is gone.
void offer(GtkPasteboard::State& state) {
  std::vector<GtkTargetEntry> targets;
  // The entries built below point into these strings, so the list must be complete first: growing
  // the vector could move the strings and leave the pointers dangling.
  std::vector<std::string> names;
  for (const char* t : kTextTargets) names.emplace_back(t);
  size_t text_targets = names.size();
  bool concealed = false;
  for (const auto& [type, value] : state.contents) {
    if (type == kStringType) continue;
    names.push_back(type);
    concealed = concealed || type == kConcealedType;
  }
  if (concealed) names.emplace_back(kPasswordManagerHint);
  for (size_t i = 0; i < names.size(); ++i) {
    // With a text and the concealed marker set there are six names: indexes 0 to 3 get info 0, the
    // marker and the hint at 4 and 5 get info 1.
    targets.push_back(GtkTargetEntry{const_cast<gchar*>(names[i].c_str()), 0, i < text_targets ? 0u : 1u});
  }
  gtk_clipboard_set_with_owner(state.clipboard, targets.data(), static_cast<guint>(targets.size()), get_contents,
                               clear_contents_callback, state.owner.get());
}

}  // namespace

GtkPasteboard::GtkPasteboard() : state_(std::make_shared<State>()) {}

GtkPasteboard::~GtkPasteboard() {
  // The clipboard is taken only in ready(), so an unused pasteboard has no handler or owner to
  // undo.
  if (!state_->clipboard) return;
  // Disconnected first because the handler holds a raw pointer to State. The clipboard is then
  // cleared only if it is still ours, which leaves another program's copy in place.
  g_signal_handler_disconnect(state_->clipboard, state_->owner_change);
  if (gtk_clipboard_get_owner(state_->clipboard) == state_->owner.get()) gtk_clipboard_clear(state_->clipboard);
  g_object_set_data(state_->owner.get(), "quarn-pasteboard", nullptr);
  state_->owner.reset();
}

// The clipboard is taken on first use, on GTK's thread once GTK is up (the program chooses its
// services before it starts GTK).
GtkPasteboard::State& GtkPasteboard::ready() const {
  if (!state_->clipboard) {
    state_->clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    // A bare object that serves as our identity on the clipboard and carries the pointer to State.
    state_->owner = glib::adopt_ref(G_OBJECT(g_object_new(G_TYPE_OBJECT, nullptr)));
    g_object_set_data(state_->owner.get(), "quarn-pasteboard", state_.get());
    state_->owner_change =
        g_signal_connect(state_->clipboard, "owner-change", G_CALLBACK(on_owner_change), state_.get());
  }
  return *state_;
}

std::int64_t GtkPasteboard::clear_contents() {
  State& state = ready();
  state.contents.clear();
  offer(state);
  return ++state.change_count;
}

bool GtkPasteboard::set_string(std::string_view value, std::string_view type) {
  State& state = ready();
  state.contents[std::string(type)] = std::string(value);
  offer(state);
  return true;
}

std::int64_t GtkPasteboard::change_count() const { return ready().change_count; }

}  // namespace quarn::pasteboard
