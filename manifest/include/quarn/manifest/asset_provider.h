#pragma once
// The application context as the framework's asset provider: the embedded front end, each page's
// policy and the default window icon, for a backend that serves the app scheme.
#include <memory>

#include "quarn/fw/assets.h"
#include "quarn/manifest/app_context.h"

namespace quarn::manifest {

class ContextAssets final : public fw::AssetProvider {
 public:
  explicit ContextAssets(std::shared_ptr<const AppContext> context) : context_(std::move(context)) {}

  std::optional<Bytes> file(std::string_view path) const override;
  std::string page_policy(std::string_view path) const override;
  std::optional<fw::Image> default_window_icon() const override;

 private:
  std::shared_ptr<const AppContext> context_;
};

}  // namespace quarn::manifest
