/*
 * Answers the commands that pages invoke by name, from one table that ties each name to a handler
 * and to where it runs, inline or on the blocking pool. A call's row goes through guarded, which
 * turns a throw into a rejection, and for most rows through answered, which sends on a body's JSON
 * text or its error. Handlers that answer with bytes or typed results use the responder
 * themselves. State is shared through the application: dropped_file reads the paths left by a drop
 * on the main window, and set_keep_running sets the flag consulted when that window is asked to
 * close.
 */
#include "quarn/shell/commands.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <mutex>
#include <vector>

#include "quarn/base/files.h"
#include "quarn/base/json.h"
#include "quarn/fw/app.h"
#include "quarn/fw/events.h"
#include "quarn/shell/account_vault.h"
#include "quarn/shell/autofill.h"
#include "quarn/shell/exports.h"
#include "quarn/shell/login_item.h"
#include "quarn/shell/tray_panel.h"
#include "quarn/shell/navigation.h"
#include "quarn/shell/states.h"
#include "quarn/shell/window_events.h"
#include "quarn/shell/windows.h"

namespace quarn::shell {
namespace {

using fw::Runs;

constexpr std::string_view kNull = "null";

// Each body reads its arguments in the table's order (the first bad one is the answer) and gives the
// answer's JSON text; answered() makes it a command.
using Body = Result<std::string> (*)(const fw::Invoke&);

// The body is a template argument, so each instance is a plain function without captures that a
// constexpr row can hold.
template <Body body>
void answered(const fw::Invoke& call) {
  call.responder().answer_json_text(body(call));
}

// ---- the bodies that live here

void open_vault_command(const fw::Invoke& call) { call.responder().answer(Result<bool>(open_vault(call.app()))); }

// Prints the window the call came from, looked up by its label; a window that is gone and a print
// that fails both answer false.
void print_page_command(const fw::Invoke& call) {
  auto window = call.app().window_by_label(call.window_label());
  call.responder().answer(Result<bool>(window && window->print().ok()));
}

Result<std::string> lock_windows_body(const fw::Invoke& call) {
  QUARN_TRY(auto account, fw::optional_string_arg(call, "account"));
  // The key is present even without an account: its value is then null, so listeners can tell the
  // two cases apart.
  Json payload{{"account", account ? Json(*account) : Json(nullptr)}};
  (void)fw::emit_json_event(call.app(), kAppLockedEvent, payload);
  // The answer is the same whether or not the event could be emitted.
  return std::string(kNull);
}

Result<std::string> open_present_body(const fw::Invoke& call) {
  QUARN_TRY(auto deck, fw::string_arg(call, "deck"));
  QUARN_TRY(auto mode, fw::string_arg(call, "mode"));
  QUARN_TRY(auto channel, fw::string_arg(call, "channel"));
  // False covers more than a refused argument: it also comes back when the window did not go full
  // screen on another display.
  return std::string(open_present(call.app(), deck, mode, channel) ? "true" : "false");
}

// The page names a file by its position in the last drop and never by path, because the drag
// payload leaves paths out. It can therefore read only what was dropped.
void dropped_file_command(const fw::Invoke& call) {
  auto index = fw::u64_arg(call, "index");
  if (!index) {
    call.responder().reject(index.error());
    return;
  }
  // Copied under the lock and used after it, so a new drop can replace the list without waiting
  // for a file to be read.
  std::vector<std::string> paths;
  {
    auto& dropped = call.app().state<Dropped>();
    std::lock_guard lock(dropped.mu);
    paths = dropped.paths;
  }
  // Compared as 64-bit values before the cast below. With two dropped files, 0 and 1 pass and 2 is
  // rejected, as is any index when nothing was dropped.
  if (*index >= paths.size()) {
    call.responder().reject("no such dropped file");
    return;
  }
  auto bytes = read_dropped_file(paths[static_cast<std::size_t>(*index)], kMaxDroppedFileSize);
  if (!bytes) {
    call.responder().reject(bytes.error());
    return;
  }
  call.responder().resolve_bytes(std::move(bytes).value());
}

Result<std::string> linux_notify_body(const fw::Invoke&) { return fail("Linux only"); }

void close_present_command(const fw::Invoke& call) {
  close_present(call.app());
  call.responder().answer(Status{});
}

Result<std::string> set_keep_running_body(const fw::Invoke& call) {
  QUARN_TRY(bool on, fw::bool_arg(call, "on"));
  // Takes effect at the next close request of the main window, which is hidden instead of closed
  // while this is on.
  call.app().state<KeepRunning>().on.store(on);
  return std::string(kNull);
}

// The window chrome is the system's here: nothing to change.
Result<std::string> set_chrome_color_body(const fw::Invoke& call) {
  // Both arguments are still checked, so a malformed call fails here too instead of getting the
  // plain false.
  QUARN_TRY_STATUS(fw::string_arg(call, "color"));
  QUARN_TRY_STATUS(fw::optional_bool_arg(call, "dark"));
  return std::string("false");
}

void linux_installed_by_command(const fw::Invoke& call) { call.responder().answer(Status{}); }

// The two mail commands run on the blocking pool: the system may take long to answer (reading a FIFO
// planted at one of its files, for one) and the main thread must never wait for it. A handler the
// system cannot tell is no handler of ours; any status but success is false.
void is_default_mail_app_command(const fw::Invoke& call) {
  auto services = launch_services_of(call.app());
  if (!services) {
    call.responder().answer(Result<bool>(false));
    return;
  }
  // Three cases give false below: the query failed, no handler is set, or the handler is another
  // application. The order matters, since the inner value may be read only after the first two
  // tests.
  auto handler = services->default_handler_for_url_scheme(kMailtoScheme);
  call.responder().answer(
      Result<bool>(handler.ok() && *handler && is_same_application(**handler, call.app().info().identifier)));
}

void make_default_mail_app_command(const fw::Invoke& call) {
  auto services = launch_services_of(call.app());
  const bool made =
      services && services->set_default_handler_for_url_scheme(kMailtoScheme, call.app().info().identifier).ok();
  call.responder().answer(Result<bool>(made));
}

// Guards the table against a body that throws: the page gets the text, the loop goes on.
template <void (*command)(const fw::Invoke&)>
void guarded(const fw::Invoke& call) {
  try {
    command(call);
  } catch (...) {
    call.responder().reject(current_exception_text());
  }
}

// Rows whose work needs the main thread, such as open_vault and open_present, must stay inline.
// Those that may wait long, such as export_open with its save dialog, belong on the blocking pool.
constexpr std::array kCommands{
    fw::CommandRow{"tray_do", guarded<answered<tray_do_command>>, Runs::kInline},
    fw::CommandRow{"open_vault", guarded<open_vault_command>, Runs::kInline},
    fw::CommandRow{"print_page", guarded<print_page_command>, Runs::kInline},
    fw::CommandRow{"tray_shown", guarded<answered<tray_shown_command>>, Runs::kBlocking},
    fw::CommandRow{"export_open", guarded<answered<export_open_command>>, Runs::kBlocking},
    fw::CommandRow{"lock_windows", guarded<answered<lock_windows_body>>, Runs::kInline},
    fw::CommandRow{"delete_vault", guarded<answered<delete_vault_body>>, Runs::kInline},
    fw::CommandRow{"open_present", guarded<answered<open_present_body>>, Runs::kInline},
    fw::CommandRow{"tray_publish", guarded<answered<tray_publish_command>>, Runs::kInline},
    fw::CommandRow{"dropped_file", guarded<dropped_file_command>, Runs::kInline},
    fw::CommandRow{"linux_notify", guarded<answered<linux_notify_body>>, Runs::kBlocking},
    fw::CommandRow{"export_write", guarded<answered<export_write_command>>, Runs::kBlocking},
    fw::CommandRow{"export_close", guarded<answered<export_close_command>>, Runs::kBlocking},
    fw::CommandRow{"vault_present", guarded<answered<vault_present_body>>, Runs::kInline},
    fw::CommandRow{"close_present", guarded<close_present_command>, Runs::kInline},
    fw::CommandRow{"autofill_reply", guarded<answered<autofill_reply_body>>, Runs::kInline},
    fw::CommandRow{"opens_at_login", guarded<answered<opens_at_login_command>>, Runs::kInline},
    fw::CommandRow{"set_keep_running", guarded<answered<set_keep_running_body>>, Runs::kInline},
    fw::CommandRow{"set_chrome_color", guarded<answered<set_chrome_color_body>>, Runs::kInline},
    fw::CommandRow{"save_vault_backup", guarded<answered<save_vault_backup_command>>, Runs::kBlocking},
    fw::CommandRow{"set_open_at_login", guarded<answered<set_open_at_login_command>>, Runs::kInline},
    fw::CommandRow{"autofill_subscribe", guarded<answered<autofill_subscribe_body>>, Runs::kInline},
    fw::CommandRow{"linux_installed_by", guarded<linux_installed_by_command>, Runs::kInline},
    fw::CommandRow{"is_default_mail_app", guarded<is_default_mail_app_command>, Runs::kBlocking},
    fw::CommandRow{"make_default_mail_app", guarded<make_default_mail_app_command>, Runs::kBlocking},
};
constexpr fw::CommandTable<> kTable{kCommands};

}  // namespace

const fw::CommandTable<>& app_commands() { return kTable; }

// The lambda captures nothing and kTable has static storage, so the handler may outlive this call.
fw::InvokeHandler app_command_table() {
  return [](const fw::Invoke& call) { return fw::run_command(kTable, call.command(), call); };
}

// Compares without regard to ASCII case: "ab.C" matches "AB.c", while bytes outside A to Z must be
// equal. An empty handler matches nothing, not even an empty identifier.
bool is_same_application(std::string_view handler, std::string_view identifier) {
  if (handler.empty() || handler.size() != identifier.size()) return false;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  for (std::size_t i = 0; i < handler.size(); ++i) {
    if (lower(handler[i]) != lower(identifier[i])) return false;
  }
  return true;
}

Result<Bytes> read_dropped_file(const std::string& path, std::uint64_t limit) {
  QUARN_TRY(UniqueFd fd, open_regular_file(path, FollowLinks::kNo));
  struct stat info {};
  // Asked of the open descriptor, not the path, so the size belongs to the file being read even if
  // the path is replaced meanwhile.
  if (::fstat(fd.get(), &info) != 0) return fail(os_error_text(errno));
  // The limit is inclusive: a file of exactly that many bytes passes. The sign is tested first
  // because the cast would turn a negative size into a huge one.
  if (info.st_size < 0 || static_cast<std::uint64_t>(info.st_size) > limit) {
    return fail("dropped file is larger than 1 GiB");
  }
  Bytes data;
  // Only a hint from the size seen now; the loop reads to the end of the file, so one that shrinks
  // or grows gives what was actually read.
  data.reserve(static_cast<std::size_t>(info.st_size));
  std::array<std::uint8_t, 64 * 1024> chunk;
  for (;;) {
    ssize_t n = ::read(fd.get(), chunk.data(), chunk.size());
    // A signal that interrupts the read is no failure, so the same read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(os_error_text(errno));
    if (n == 0) break;
    // The file may grow while it is read: the limit holds for what is read, too.
    if (data.size() + static_cast<std::size_t>(n) > limit) return fail("dropped file is larger than 1 GiB");
    // Only the first n bytes are fresh; the rest of the chunk is left over or unset. With full
    // reads, 150000 bytes arrive as 65536, 65536 and 18928.
    data.insert(data.end(), chunk.begin(), chunk.begin() + n);
  }
  return data;
}

}  // namespace quarn::shell
