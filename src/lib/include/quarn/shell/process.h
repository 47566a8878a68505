#pragma once
// The program's process-wide parts and the one object main keeps to start and stop them in order.
// Each part is a stage added by main: the task runtime, the dispatcher's queues, the Bluetooth
// transport, the D-Bus threads. The stops run in the order the stages were added, once the loop has
// ended, so that a part still used by those before it is stopped after them (tasks post to the
// dispatcher's queues). The browser manifest writer's thread belongs here too and is joined first.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quarn::autofill {
class ManifestWriter;
}

namespace quarn::shell {

class Process {
 public:
  struct Stage {
    std::string name;
    std::function<void()> start;  // none: the part started when it was made
    std::function<void()> stop;   // none: nothing to stop
  };

  Process();
  ~Process();  // stop()
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Adds a stage after those already added; false (and not added) once start() has run.
  bool add(Stage stage);
  // Runs each stage's start, in order; only the first call does anything.
  void start();
  // Joins the manifest writer, then runs the stop of every started stage, in the order added. Only
  // the first call does anything. From main's thread, never from a part being stopped.
  void stop();

  // Starts the manifest writer for the running executable and `home` (see ManifestWriter::start).
  bool start_manifest_writer(const std::optional<std::filesystem::path>& home);

 private:
  std::vector<Stage> stages_;
  bool started_ = false;
  bool stopped_ = false;
  std::unique_ptr<autofill::ManifestWriter> manifest_writer_;
};

}  // namespace quarn::shell
