/*
 * Holds the program's stages and runs them in dependency order, stopping them in reverse.
 */
#include "quarn/shell/process.h"

#include <algorithm>

#include "quarn/autofill/host_manifests.h"

namespace quarn::shell {

Process::Process() : manifest_writer_(std::make_unique<autofill::ManifestWriter>()) {}

Process::~Process() { stop(); }

bool Process::add(Stage stage) {
  if (started_) return false;
  auto added = [this](const std::string& name) {
    return std::any_of(stages_.begin(), stages_.end(), [&](const Stage& s) { return s.name == name; });
  };
  // Names must be unique and dependencies already added, which rules out cycles and makes
  // insertion order a valid start order.
  if (added(stage.name) || !std::all_of(stage.uses.begin(), stage.uses.end(), added)) return false;
  stages_.push_back(std::move(stage));
  return true;
}

void Process::start() {
  if (started_) return;
  started_ = true;
  for (const auto& stage : stages_) {
    if (stage.start) stage.start();
  }
}

void Process::stop() {
  if (stopped_) return;
  stopped_ = true;
  // The writer is started separately from the stages, so it is joined even if start() was never
  // called. The flag above makes the destructor's call harmless after an explicit stop.
  manifest_writer_->join();
  if (!started_) return;
  // Each stage was added after those it uses, so the reverse order stops every user first.
  for (auto it = stages_.rbegin(); it != stages_.rend(); ++it) {
    if (it->stop) it->stop();
  }
}

bool Process::start_manifest_writer(const std::optional<std::filesystem::path>& home) {
  return manifest_writer_->start(home);
}

}  // namespace quarn::shell
