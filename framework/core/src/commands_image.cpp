// "plugin:image|..." and "plugin:resources|close": images a page holds by resource id.
#include "app_core.h"
#include "commands.h"

namespace quarn::fw::detail {

namespace {

Result<Image> image_resource(AppCore& core, const Invoke& call) {
  QUARN_TRY(auto rid, u32_arg(call, "rid"));
  return core.resources.image(call.window_label(), rid);
}

Result<Json> add_image(AppCore& core, const Invoke& call, Result<Image> image) {
  if (!image) return std::move(image).take_error();
  return Json(core.resources.add(call.window_label(), std::move(*image)));
}

}  // namespace

bool dispatch_image_family(AppCore& core, const Invoke& call, std::string_view name) {
  if (name == "new") {
    auto image = [&]() -> Result<Image> {
      QUARN_TRY(auto rgba, json_value_arg(call, "rgba"));
      QUARN_TRY(auto width, u32_arg(call, "width"));
      QUARN_TRY(auto height, u32_arg(call, "height"));
      return image_of(core, call, Json{{"rgba", rgba}, {"width", width}, {"height", height}});
    }();
    answer(call, add_image(core, call, std::move(image)));
  } else if (name == "from_bytes") {
    auto image = [&]() -> Result<Image> {
      QUARN_TRY(auto bytes, json_value_arg(call, "bytes"));
      QUARN_TRY(auto raw, bytes_of(bytes));
      return decode_png(raw);
    }();
    answer(call, add_image(core, call, std::move(image)));
  } else if (name == "from_path") {
    // The grants deny it everywhere; a page that reaches it anyway does not get to read files.
    answer(call, fail("images from a path are not allowed"));
  } else if (name == "size") {
    auto image = image_resource(core, call);
    if (!image) return answer(call, std::move(image).take_error()), true;
    answer(call, Json{{"width", image->width}, {"height", image->height}});
  } else if (name == "rgba") {
    auto image = image_resource(core, call);
    if (!image) return answer(call, std::move(image).take_error()), true;
    answer(call, Json(image->rgba));
  } else {
    return false;
  }
  return true;
}

bool dispatch_resources_family(AppCore& core, const Invoke& call, std::string_view name) {
  if (name != "close") return false;
  auto rid = u32_arg(call, "rid");
  if (!rid) return answer(call, std::move(rid).take_error()), true;
  std::optional<ResourceTable::Entry> closed;
  {
    std::lock_guard lock(core.resources.mu);
    auto it = core.resources.entries.find(*rid);
    if (it == core.resources.entries.end() || it->second.owner != call.window_label()) {
      return answer(call, fail("unknown resource id " + std::to_string(*rid))), true;
    }
    closed = std::move(it->second);
    core.resources.entries.erase(it);
  }
  // A tray goes away with its resource.
  if (auto* tray = std::get_if<std::shared_ptr<TrayResource>>(&closed->value)) {
    {
      std::lock_guard lock(core.trays_mu);
      core.trays.erase((*tray)->id);
    }
    (void)core.backend->remove_tray_impl((*tray)->id);
  }
  answer(call, Json(nullptr));
  return true;
}

}  // namespace quarn::fw::detail
