#pragma once
// Installs a module behind quarn_offline_call for a scope and puts back the one installed before.
#include <memory>
#include <utility>

#include "quarn/offline/offline_module.h"

namespace quarn::offline {

class ScopedOfflineModule {
 public:
  explicit ScopedOfflineModule(std::shared_ptr<OfflineModule> module)
      : previous_(install_offline_module(std::move(module))) {}
  ~ScopedOfflineModule() { install_offline_module(std::move(previous_)); }
  ScopedOfflineModule(const ScopedOfflineModule&) = delete;
  ScopedOfflineModule& operator=(const ScopedOfflineModule&) = delete;

 private:
  std::shared_ptr<OfflineModule> previous_;
};

}  // namespace quarn::offline
