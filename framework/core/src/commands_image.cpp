// "plugin:image|..." and "plugin:resources|close": images a page holds by resource id.
#include "app_core.h"
#include "commands.h"

namespace quarn::fw::detail {

namespace {

// The calling window's label goes into the lookup along with the id, and a missing or malformed
// "rid" ends the call before the table is consulted.
Result<Image> image_resource(AppCore& core, const Invoke& call) {
  QUARN_TRY(auto rid, u32_arg(call, "rid"));
  return core.resources.image(call.window_label(), rid);
}

// Both creators register here: a failed image passes its error on and takes no resource id, while
// a good one is moved into the table under the calling window and its new id goes back to the
// page.
Result<Json> add_image(AppCore& core, const Invoke& call, Result<Image> image) {
  if (!image) return std::move(image).take_error();
  return Json(core.resources.add(call.window_label(), std::move(*image)));
}

Result<Json> new_image(const FamilyCall& t) {
  // QUARN_TRY returns from the function around it, so the lambda gathers any argument or image
  // error into one Result, which add_image then settles.
  auto image = [&]() -> Result<Image> {
    QUARN_TRY(auto rgba, json_value_arg(t.call, "rgba"));
    QUARN_TRY(auto width, u32_arg(t.call, "width"));
    QUARN_TRY(auto height, u32_arg(t.call, "height"));
    return image_of(t.core, t.call, Json{{"rgba", rgba}, {"width", width}, {"height", height}});
  }();
  return add_image(t.core, t.call, std::move(image));
}

Result<Json> from_bytes(const FamilyCall& t) {
  auto image = [&]() -> Result<Image> {
    QUARN_TRY(auto bytes, json_value_arg(t.call, "bytes"));
    QUARN_TRY(auto raw, bytes_of(bytes));
    return decode_png(raw);
  }();
  return add_image(t.core, t.call, std::move(image));
}

Result<Json> close_resource(const FamilyCall& t) {
  QUARN_TRY(auto rid, u32_arg(t.call, "rid"));
  // Declared outside the locked block so that the entry outlives its removal from the table: the
  // tray test below still reads it, and its value is destroyed after the mutex is released.
  std::optional<ResourceTable::Entry> closed;
  {
    std::lock_guard lock(t.core.resources.mu);
    auto it = t.core.resources.entries.find(rid);
    // Another window's resource gets the same answer as an id that does not exist, so the reply
    // does not reveal that the id is in use.
    if (it == t.core.resources.entries.end() || it->second.owner != t.call.window_label()) {
      return fail("unknown resource id " + std::to_string(rid));
    }
    closed = std::move(it->second);
    t.core.resources.entries.erase(it);
  }
  // A tray goes away with its resource.
  if (auto* tray = std::get_if<std::shared_ptr<TrayResource>>(&closed->value)) {
    (void)t.core.app().remove_tray((*tray)->id);
  }
  return Json(nullptr);
}

constexpr FamilyRow kImageRows[] = {
    {"new", new_image},
    {"from_bytes", from_bytes},
    // The grants deny it everywhere; a page that reaches it anyway does not get to read files.
    {"from_path", [](const FamilyCall&) -> Result<Json> { return fail("images from a path are not allowed"); }},
    {"size",
     [](const FamilyCall& t) -> Result<Json> {
       QUARN_TRY(auto image, image_resource(t.core, t.call));
       return Json{{"width", image.width}, {"height", image.height}};
     }},
    {"rgba",
     [](const FamilyCall& t) -> Result<Json> {
       QUARN_TRY(auto image, image_resource(t.core, t.call));
       return Json(image.rgba);
     }},
};

constexpr FamilyRow kResourcesRows[] = {
    {"close", close_resource},
};

}  // namespace

const FamilyTable kImageFamily{kImageRows};
const FamilyTable kResourcesFamily{kResourcesRows};

}  // namespace quarn::fw::detail
