#pragma once
// One shape for every table of commands: the framework's families, the shell's and each plug-in's.
// A row names a command and says what runs it and where; the table finds a row by name, in table
// order (the first row of a name wins).
#include <span>
#include <string>
#include <string_view>

#include "quarn/fw/app.h"
#include "quarn/fw/invoke.h"

namespace quarn::fw {

// Where a command runs: on the main thread inside the handler, on a task worker, or on the blocking
// pool (bodies that wait for a dialog, a file or a prompt).
enum class Runs { kInline, kTask, kBlocking };

// The usual row: a body that answers the call itself.
struct CommandRow {
  std::string_view name;
  void (*run)(const Invoke& call);
  Runs runs = Runs::kInline;
};

// A table over rows kept elsewhere (a constexpr array): Row needs a `name` member.
template <class Row = CommandRow>
class CommandTable {
 public:
  constexpr CommandTable(std::span<const Row> rows) : rows_(rows) {}  // NOLINT: a table is its rows

  constexpr const Row* find(std::string_view name) const {
    for (const Row& row : rows_) {
      if (row.name == name) return &row;
    }
    return nullptr;
  }
  constexpr std::span<const Row> rows() const { return rows_; }

 private:
  std::span<const Row> rows_;
};

// Runs a row as it says. A task that cannot start (the runtime is shut down) answers
// "the task runtime is shut down: {name} was not run" with the row's name.
void run_command(const CommandRow& row, const Invoke& call);

// Runs the row named `name`; false (nothing answered) when the table has none.
bool run_command(const CommandTable<CommandRow>& table, std::string_view name, const Invoke& call);

}  // namespace quarn::fw
