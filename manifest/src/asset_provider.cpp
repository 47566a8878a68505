/*
 * Serves files, page policies and the window icon out of the application context, and answers with
 * nothing or an empty policy when there is none.
 */
#include "quarn/manifest/asset_provider.h"

namespace quarn::manifest {

std::optional<Bytes> ContextAssets::file(std::string_view path) const {
  if (!context_ || !context_->assets) return std::nullopt;
  return context_->assets->file(path);
}

std::string ContextAssets::page_policy(std::string_view path) const {
  if (!context_) return {};
  // The nonce made for this call survives only inside the header text.
  return context_->csp_for_page(path).header;
}

std::optional<fw::Image> ContextAssets::default_window_icon() const {
  if (!context_) return std::nullopt;
  const WindowIcon& icon = context_->default_icon;
  return fw::Image{icon.width, icon.height, std::vector<std::uint8_t>(icon.rgba.begin(), icon.rgba.end())};
}

}  // namespace quarn::manifest
