#include "quarn/fw/command_table.h"

namespace quarn::fw {

void run_command(const CommandRow& row, const Invoke& call) {
  if (row.runs == Runs::kInline) {
    row.run(call);
    return;
  }
  auto run = row.run;
  auto task = [run, call] { run(call); };
  bool started = row.runs == Runs::kTask ? call.app().spawn(task) : call.app().spawn_blocking(task);
  // The row's own name: a plug-in's command is named without its "plugin:...|" prefix.
  if (!started) call.responder().reject("the task runtime is shut down: " + std::string(row.name) + " was not run");
}

bool run_command(const CommandTable<CommandRow>& table, std::string_view name, const Invoke& call) {
  const CommandRow* row = table.find(name);
  if (row == nullptr) return false;
  run_command(*row, call);
  return true;
}

}  // namespace quarn::fw
