#pragma once
// The program's process-wide parts and the one object main keeps to start and stop them in order.
// Each part is a stage added by main after the stages it uses (the task runtime and the Bluetooth
// transport post to the dispatcher's queues). Stages start in the order added and stop, once the loop
// has ended, in the reverse order: a part is stopped only after every part that uses it. The browser
// manifest writer's thread belongs here too and is joined before any stage stops.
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
    std::vector<std::string> uses;  // names of stages added before this one
  };

  Process();
  ~Process();  // stop()
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Adds a stage after those already added; false (and not added) once start() has run, for a name
  // already taken, or when it uses a stage not added yet.
  bool add(Stage stage);
  // Runs each stage's start, in order; only the first call does anything.
  void start();
  // Joins the manifest writer, then runs the stop of every started stage, the last added first. Only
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
