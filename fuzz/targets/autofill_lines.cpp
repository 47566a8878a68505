// The autofill socket as a browser host relay speaks it: lines of outside bytes to the running server.
// The first byte picks what the application has (a vault window, a page to forward to). Every reply
// is one line of a JSON object carrying an "id", at most one per request line, and the server hangs up
// when the client does.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "quarn/autofill/server.h"
#include "quarn/base/json.h"

namespace {

std::atomic<bool> vault_window{false};

struct World {
  std::filesystem::path socket_path;
  std::unique_ptr<quarn::autofill::AutofillServer> server;
};

World& world() {
  static World* w = [] {
    std::string base = (std::filesystem::temp_directory_path() / "quarn-fuzz-autofill-XXXXXX").string();
    if (::mkdtemp(base.data()) == nullptr) std::abort();
    auto* made = new World();
    made->socket_path = std::filesystem::path(base) / "run" / "autofill.sock";
    quarn::autofill::AutofillRoutes routes;
    routes.open_vault = [] { return quarn::Status(); };
    routes.vault_window_exists = [] { return vault_window.load(); };
    quarn::autofill::AutofillServerOptions options;
    options.socket_path = made->socket_path;
    options.reply_timeout = std::chrono::milliseconds(50);
    auto state = std::make_shared<quarn::autofill::Autofill>();
    // An empty channel: a forwarded request finds its page gone and is answered "closed".
    quarn::autofill::subscribe_page(*state, quarn::fw::Channel());
    auto server = quarn::autofill::AutofillServer::start(options, state, routes);
    if (!server.ok()) std::abort();
    made->server = std::move(*server);
    return made;
  }();
  return *w;
}

int connect_to(const std::filesystem::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) std::abort();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) std::abort();
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  auto& w = world();
  vault_window = data[0] & 1;
  std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  int fd = connect_to(w.socket_path);
  // Inputs are small: the whole of it fits the socket's buffer before the server reads.
  std::size_t done = 0;
  while (done < input.size()) {
    ssize_t n = ::send(fd, input.data() + done, input.size() - done, MSG_NOSIGNAL);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  std::string replies;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) replies.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  // The reply writer hangs up before the connection's thread has let go of its buffers; an input
  // ends only when that thread has, so each input's memory is accounted to it alone. A thread that
  // outlives its client by seconds is a hang.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (w.server->live_connections() != 0) {
    if (std::chrono::steady_clock::now() > deadline) std::abort();
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }

  std::size_t request_lines = 0;
  for (char c : input) request_lines += c == '\n';
  if (!input.empty() && input.back() != '\n') ++request_lines;
  std::size_t reply_lines = 0;
  std::string_view rest(replies);
  while (!rest.empty()) {
    auto end = rest.find('\n');
    if (end == std::string_view::npos) std::abort();  // a reply is always a whole line
    auto reply = quarn::parse_json(rest.substr(0, end));
    if (!reply.ok() || !reply->is_object() || !reply->contains("id") || !reply->contains("type")) std::abort();
    rest.remove_prefix(end + 1);
    ++reply_lines;
  }
  if (reply_lines > request_lines) std::abort();
  return 0;
}
