/*
 * Routes page commands to the core's own families and supplies what their handlers share.
 * dispatch_core_family picks a table by family name, run_family_command finds the row, run_row
 * resolves and checks the target window, and answer sends the result to the page. ResourceTable
 * keeps the images, menus and trays that pages refer to by number, tied to the label of the owning
 * window and guarded by one mutex. The rest gives Backend its default answers and turns JSON
 * arguments into checked bytes and images.
 */
#include "commands.h"
#include "quarn/fw/png.h"

#include <glib.h>
#include <png.h>

#include <cmath>

#include "app_core.h"

namespace quarn::fw {

// unsupported_as_command recognises a backend's default answer by comparing it with this exact
// text, so a default that words its error differently would not be translated into the page's
// command name.
std::string unsupported_text(std::string_view what) {
  return "unsupported on this platform: " + std::string(what);
}

// The switch has no default label, so a compiler can warn when a new enumerator lacks a name. The
// return after it covers values outside the enumeration.
std::string_view window_query_name(WindowQuery query) {
  switch (query) {
    case WindowQuery::kMaximized: return "is_maximized";
    case WindowQuery::kDecorated: return "is_decorated";
    case WindowQuery::kResizable: return "is_resizable";
    case WindowQuery::kAlwaysOnTop: return "is_always_on_top";
    case WindowQuery::kClosable: return "is_closable";
    case WindowQuery::kMaximizable: return "is_maximizable";
    case WindowQuery::kMinimizable: return "is_minimizable";
    case WindowQuery::kEnabled: return "is_enabled";
  }
  return "window_query";
}

std::string_view window_action_name(WindowAction action) {
  switch (action) {
    case WindowAction::kMaximize: return "maximize";
    case WindowAction::kUnmaximize: return "unmaximize";
    case WindowAction::kStartDragging: return "start_dragging";
    case WindowAction::kToggleDevtools: return "toggle_devtools";
  }
  return "window_action";
}

// ---- Backend defaults: what a backend does not override, its platform cannot do.

Result<bool> Backend::window_query_impl(const std::string&, WindowQuery query) {
  return fail(unsupported_text(window_query_name(query)));
}
Status Backend::window_action_impl(const std::string&, WindowAction action) {
  return fail(unsupported_text(window_action_name(action)));
}
Result<PhysicalPosition> Backend::inner_position_impl(const std::string&) {
  return fail(unsupported_text("inner_position"));
}
Result<std::optional<std::string>> Backend::theme_impl(const std::string&) { return fail(unsupported_text("theme")); }
Result<PhysicalPosition> Backend::cursor_position_impl() { return fail(unsupported_text("cursor_position")); }
Status Backend::popup_menu_impl(const std::string&, const Menu&, std::optional<LogicalPosition>) {
  return fail(unsupported_text("popup_menu"));
}
Status Backend::set_window_menu_impl(const std::string&, const std::optional<Menu>&) {
  return fail(unsupported_text("set_window_menu"));
}
Result<PhysicalSize> Backend::webview_size_impl(const std::string&) { return fail(unsupported_text("webview_size")); }
Result<PhysicalPosition> Backend::webview_position_impl(const std::string&) {
  return fail(unsupported_text("webview_position"));
}

// Asks GLib for the user's folder. The string GLib returns stays its own, so it is copied into the
// path and not freed.
std::optional<std::filesystem::path> Backend::user_folder_impl(UserFolder folder) {
  GUserDirectory which = G_USER_DIRECTORY_DESKTOP;
  switch (folder) {
    case UserFolder::kDesktop: which = G_USER_DIRECTORY_DESKTOP; break;
    case UserFolder::kDocuments: which = G_USER_DIRECTORY_DOCUMENTS; break;
    case UserFolder::kDownload: which = G_USER_DIRECTORY_DOWNLOAD; break;
    case UserFolder::kMusic: which = G_USER_DIRECTORY_MUSIC; break;
    case UserFolder::kPictures: which = G_USER_DIRECTORY_PICTURES; break;
    case UserFolder::kPublic: which = G_USER_DIRECTORY_PUBLIC_SHARE; break;
    case UserFolder::kTemplates: which = G_USER_DIRECTORY_TEMPLATES; break;
    case UserFolder::kVideos: which = G_USER_DIRECTORY_VIDEOS; break;
  }
  const char* dir = g_get_user_special_dir(which);
  // GLib gives null for a folder that is not configured. A relative path is treated the same way,
  // so callers get an absolute path or nothing.
  if (dir == nullptr || dir[0] != '/') return std::nullopt;
  return std::filesystem::path(dir);
}
Status Backend::remove_tray_impl(const std::string&) { return fail(unsupported_text("remove_tray")); }
Status Backend::tray_set_show_menu_on_left_click_impl(const std::string&, bool) {
  return fail(unsupported_text("tray_set_show_menu_on_left_click"));
}

namespace detail {

// ---------------------------------------------------------------- resources

std::uint32_t ResourceTable::add(const std::string& owner, ResourceValue value) {
  std::lock_guard lock(mu);
  std::uint32_t rid = next_rid++;
  // Zero is skipped when the counter wraps: after 4294967295 the next id is 1. image_of refuses 0
  // as a resource id.
  if (next_rid == 0) next_rid = 1;
  entries[rid] = Entry{owner, std::move(value)};
  return rid;
}

// Another window's resource gives the same error as an id that does not exist, so a page cannot
// find out which ids others hold. The value is copied out under the lock; for menus and trays that
// copies the shared pointer, so the caller works on the same object as the table.
Result<ResourceValue> ResourceTable::get(const std::string& owner, std::uint32_t rid) {
  std::lock_guard lock(mu);
  auto it = entries.find(rid);
  if (it == entries.end() || it->second.owner != owner) return fail("unknown resource id " + std::to_string(rid));
  return it->second.value;
}

// Looks the entry up itself instead of going through get(), so the picture is copied once, and
// only if it is an image. The copy is made before the lock is released because `found` points into
// the table.
Result<Image> ResourceTable::image(const std::string& owner, std::uint32_t rid) {
  std::lock_guard lock(mu);
  auto it = entries.find(rid);
  if (it == entries.end() || it->second.owner != owner) return fail("unknown resource id " + std::to_string(rid));
  const Image* found = std::get_if<Image>(&it->second.value);
  if (!found) return fail("resource " + std::to_string(rid) + " is not an image");
  return *found;
}

// Called with a window's label, this removes its resources, its window menu entry and its app
// listeners under a single lock. Locals are destroyed in reverse order, so the two vectors must
// stay declared before the guard: the mutex is then free when their contents are destroyed.
void ResourceTable::drop_owner(const std::string& owner) {
  std::vector<Entry> dropped;  // channels are released outside the lock
  std::vector<Channel> dropped_listeners;
  std::lock_guard lock(mu);
  for (auto it = entries.begin(); it != entries.end();) {
    if (it->second.owner == owner) {
      dropped.push_back(std::move(it->second));
      it = entries.erase(it);
    } else {
      ++it;
    }
  }
  window_menus.erase(owner);
  drop_app_listeners_locked(owner, dropped_listeners);
}

void ResourceTable::drop_app_listeners(const std::string& owner) {
  std::vector<Channel> dropped;  // released outside the lock
  std::lock_guard lock(mu);
  drop_app_listeners_locked(owner, dropped);
}

// The map is keyed by event name, so finding one window's listeners takes a walk over all of them.
// Erasing the count as well lets the window's next page start from zero.
void ResourceTable::drop_app_listeners_locked(const std::string& owner, std::vector<Channel>& dropped) {
  for (auto it = app_listeners.begin(); it != app_listeners.end();) {
    if (it->second.window_label() == owner) {
      dropped.push_back(std::move(it->second));
      it = app_listeners.erase(it);
    } else {
      ++it;
    }
  }
  app_listener_counts.erase(owner);
}

// The swapped-out maps outlive the guard, as in drop_owner. next_rid is left alone, so an id
// handed out before the clear does not at once name something new.
void ResourceTable::clear() {
  std::map<std::uint32_t, Entry> dropped;
  std::multimap<std::string, Channel> listeners;
  std::lock_guard lock(mu);
  dropped.swap(entries);
  listeners.swap(app_listeners);
  app_listener_counts.clear();
  window_menus.clear();
  app_menu.reset();
}

// ---------------------------------------------------------------- routing

namespace {

struct Family {
  std::string_view name;
  const FamilyTable* table;
};

// A family added here becomes routable and, through is_core_family, is also closed to plug-ins.
constexpr Family kFamilies[] = {
    {"window", &kWindowFamily}, {"webview", &kWebviewFamily},     {"app", &kAppFamily},   {"path", &kPathFamily},
    {"image", &kImageFamily},   {"resources", &kResourcesFamily}, {"menu", &kMenuFamily}, {"tray", &kTrayFamily},
};

const FamilyTable* family_table(std::string_view family) {
  for (const Family& f : kFamilies) {
    if (f.name == family) return f.table;
  }
  return nullptr;
}

// An application row runs without a window and ignores any "label" argument. For the others the
// window must exist before the reach is checked, so a wrong label is reported as not found and
// another page's window as not allowed. Only kChangeWindow is limited to the caller's own window.
Result<Json> run_row(AppCore& core, const FamilyRow& row, const Invoke& call) {
  if (row.reach == Reach::kApp) return row.run(FamilyCall{core, call, std::nullopt});
  QUARN_TRY(auto label, target_label(call));
  auto window = core.app().window_by_label(label);
  if (!window) return fail("window " + label + " not found");
  if (row.reach == Reach::kChangeWindow) QUARN_TRY_STATUS(may_change_window(call, label));
  return row.run(FamilyCall{core, call, std::move(window)});
}

}  // namespace

// True means the command was found and answered, even if the answer is an error; the caller must
// not answer again. On false nothing has been sent.
bool run_family_command(AppCore& core, const FamilyTable& table, const Invoke& call, std::string_view name) {
  const FamilyRow* row = table.find(name);
  if (row == nullptr) return false;
  answer(call, run_row(core, *row, call));
  return true;
}

// "event" is named separately because it has no table in kFamilies; dispatch_core_family therefore
// returns false for it.
bool is_core_family(std::string_view name) { return name == "event" || family_table(name) != nullptr; }

bool dispatch_core_family(AppCore& core, const Invoke& call, std::string_view family, std::string_view name) {
  const FamilyTable* table = family_table(family);
  return table != nullptr && run_family_command(core, *table, call, name);
}

// ---------------------------------------------------------------- helpers

void answer(const Invoke& call, const Result<Json>& value) { call.responder().answer(value); }

Result<std::string> target_label(const Invoke& call) {
  QUARN_TRY(auto label, optional_string_arg(call, "label"));
  return label.value_or(call.window_label());
}

Status may_change_window(const Invoke& call, const std::string& label) {
  if (label != call.window_label()) return fail("not allowed to act on window " + label);
  return {};
}

Json size_json(PhysicalSize size) { return Json{{"width", size.width}, {"height", size.height}}; }
Json position_json(PhysicalPosition position) { return Json{{"x", position.x}, {"y", position.y}}; }

Json monitor_json(const std::optional<Monitor>& monitor) {
  if (!monitor) return nullptr;
  // No work area is known apart from the monitor itself.
  Json area{{"position", position_json(monitor->position)}, {"size", size_json(monitor->size)}};
  return Json{{"name", monitor->name},
              {"position", position_json(monitor->position)},
              {"size", size_json(monitor->size)},
              {"scaleFactor", monitor->scale_factor},
              {"workArea", area}};
}

// Both integer forms are tested because the same number may be held either way: a signed 5 gives
// 5, while -1 and 2.5 give nothing.
std::optional<std::uint64_t> whole_number(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(value.get<std::int64_t>());
  return std::nullopt;
}

Result<Bytes> bytes_of(const Json& value) {
  if (!value.is_array()) return fail("expected a list of byte values");
  Bytes out;
  out.reserve(value.size());
  for (const auto& v : value) {
    if (!v.is_number_integer() && !v.is_number_unsigned()) return fail("expected a list of byte values");
    // An unsigned value too large for 64 signed bits turns negative here and is refused by the
    // range check, so the narrowing below only sees 0 to 255.
    auto n = v.get<std::int64_t>();
    if (n < 0 || n > 255) return fail("byte value out of range: " + std::to_string(n));
    out.push_back(static_cast<std::uint8_t>(n));
  }
  return out;
}

namespace {
// Larger pictures are refused before any pixels are allocated.
constexpr std::uint32_t kMaxImageSide = 8192;
}  // namespace

Status check_image_size(const Image& image) {
  if (image.width == 0 || image.height == 0) return fail("an image must not be empty");
  if (image.width > kMaxImageSide || image.height > kMaxImageSide) {
    return fail("an image may be at most " + std::to_string(kMaxImageSide) + " pixels wide and high");
  }
  // Four bytes per pixel, with no row padding: a 2 by 3 image needs exactly 24 bytes.
  if (image.rgba.size() != static_cast<size_t>(image.width) * image.height * 4) {
    return fail("the pixel data does not match the image size");
  }
  return {};
}

// Uses libpng's simplified API in two steps: the first call reads only the header, which lets the
// size be checked before the pixel buffer is allocated. At the limit that buffer takes 8192 * 8192
// * 4 = 268435456 bytes. The early returns free the libpng state; a successful finish releases it
// by itself.
Result<Image> decode_png(const Bytes& bytes) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  if (bytes.empty() || !png_image_begin_read_from_memory(&png, bytes.data(), bytes.size())) {
    png_image_free(&png);
    return fail("the image is not a PNG file");
  }
  if (png.width == 0 || png.height == 0 || png.width > kMaxImageSide || png.height > kMaxImageSide) {
    png_image_free(&png);
    return fail("an image may be at most " + std::to_string(kMaxImageSide) + " pixels wide and high");
  }
  // The format must be set before PNG_IMAGE_SIZE, which computes the buffer size from it. libpng
  // converts grey, palette and opaque files to RGBA as it reads.
  png.format = PNG_FORMAT_RGBA;
  Image image;
  image.width = png.width;
  image.height = png.height;
  image.rgba.resize(PNG_IMAGE_SIZE(png));
  // A row stride of 0 means tightly packed rows, which is the layout check_image_size expects.
  if (!png_image_finish_read(&png, nullptr, image.rgba.data(), 0, nullptr)) {
    std::string why = png.message;
    png_image_free(&png);
    return fail("the PNG file is damaged: " + why);
  }
  return image;
}

// The JSON type decides how the argument is read: a number is a resource of the calling window, a
// list is an encoded PNG, and an object carries raw pixels.
Result<Image> image_of(AppCore& core, const Invoke& call, const Json& value) {
  if (value.is_number_unsigned() || value.is_number_integer()) {
    auto n = value.get<std::int64_t>();
    // The upper bound keeps the cast from wrapping: without it 4294967297 would become id 1 and
    // fetch a different image.
    if (n <= 0 || n > std::numeric_limits<std::uint32_t>::max()) return fail("unknown resource id " + value.dump());
    return core.resources.image(call.window_label(), static_cast<std::uint32_t>(n));
  }
  if (value.is_string()) return fail("images from a path are not allowed");
  if (value.is_array()) {
    QUARN_TRY(auto bytes, bytes_of(value));
    return decode_png(bytes);
  }
  if (value.is_object() && value.contains("rgba") && value.contains("width") && value.contains("height")) {
    auto w = whole_number(value.at("width"));
    auto h = whole_number(value.at("height"));
    // The sides are limited before they are narrowed to 32 bits and before the pixel list is
    // copied. A zero side passes here and is refused by check_image_size.
    if (!w || !h || *w > kMaxImageSide || *h > kMaxImageSide) {
      return fail("an image's width and height must be whole numbers up to " + std::to_string(kMaxImageSide));
    }
    Image image;
    image.width = static_cast<std::uint32_t>(*w);
    image.height = static_cast<std::uint32_t>(*h);
    QUARN_TRY(image.rgba, bytes_of(value.at("rgba")));
    QUARN_TRY_STATUS(check_image_size(image));
    return image;
  }
  return fail("expected an image: a resource id, PNG bytes or {rgba, width, height}");
}

}  // namespace detail
}  // namespace quarn::fw

namespace quarn::fw {

// The detail:: qualifier is essential, as a plain decode_png here would call this function itself.
Result<Image> decode_png(const Bytes& bytes) { return detail::decode_png(bytes); }

}  // namespace quarn::fw
