#include "quarn/fw/gtk/single_instance.h"

#include <errno.h>
#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include "quarn/base/files.h"

namespace quarn::fw::gtk {

namespace {

// A later start sends one "url <URL>" line per link it was started with, then "reopen".
constexpr std::string_view kReopen = "reopen\n";
constexpr std::string_view kUrlLine = "url ";
constexpr size_t kMaxRequest = 64 * 1024;

// The links of a complete request; none when it is not one (cut short, too long, unknown lines).
std::optional<std::vector<std::string>> parse_request(std::string_view text) {
  std::vector<std::string> urls;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    if (line == kReopen.substr(0, kReopen.size() - 1)) return at == text.size() ? std::optional(urls) : std::nullopt;
    if (!line.starts_with(kUrlLine) || line.size() == kUrlLine.size()) return std::nullopt;
    urls.emplace_back(line.substr(kUrlLine.size()));
  }
  return std::nullopt;
}

// Abstract address: a leading NUL, then the name and the user id; the length counts every byte.
socklen_t make_address(std::string_view name, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  std::string text = std::string(name) + "." + std::to_string(::getuid());
  size_t room = sizeof(addr.sun_path) - 1;
  if (text.size() > room) text.resize(room);
  std::memcpy(addr.sun_path + 1, text.data(), text.size());
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + text.size());
}

// One connection from a later start: read a short line without blocking the loop for long.
struct Peer {
  UniqueFd fd;
  std::shared_ptr<std::function<void()>> on_reopen;
  std::shared_ptr<std::function<void(std::vector<std::string>)>> on_urls;
  std::string received;
};

// The user id at the other end of a connected socket: the peer's at connect() for an accepted
// connection, the listener's at listen() for ours.
std::optional<uid_t> peer_uid(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
  return cred.uid;
}

bool same_user(int fd) { return peer_uid(fd) == ::getuid(); }

}  // namespace

SingleInstance::SingleInstance(Role role, UniqueFd fd) : role_(role), fd_(std::move(fd)) {}

SingleInstance::~SingleInstance() {
  if (source_ != 0) g_source_remove(source_);
}

Result<std::shared_ptr<SingleInstance>> SingleInstance::acquire(std::string_view name,
                                                                const std::vector<std::string>& urls) {
  if (name.empty()) return fail("single instance: empty name");
  sockaddr_un addr;
  socklen_t len = make_address(name, addr);

  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listener) return fail("single instance: " + os_error_text(errno));
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), len) == 0) {
    if (::listen(listener.get(), 8) != 0) return fail("single instance: " + os_error_text(errno));
    return std::shared_ptr<SingleInstance>(new SingleInstance(Role::kPrimary, std::move(listener)));
  }
  int bind_error = errno;
  listener.reset();
  if (bind_error != EADDRINUSE) return fail("single instance: " + os_error_text(bind_error));

  UniqueFd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!client) return fail("single instance: " + os_error_text(errno));
  if (::connect(client.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    return fail("single instance: the running instance does not answer: " + os_error_text(errno));
  }
  // The name carries our uid, but any user can bind it first. Handing over to such a holder would let
  // it keep this program from ever starting, so only a holder of our own uid gets the request.
  std::optional<uid_t> holder = peer_uid(client.get());
  if (holder != ::getuid()) {
    std::string text = "single instance: the name " + std::string(name) + " is held by " +
                       (holder ? "another user (uid " + std::to_string(*holder) + ")" : "an unknown process") +
                       "; not trusted, starting without the single-instance claim";
    std::fprintf(stderr, "%s\n", text.c_str());
    return fail(text);
  }
  std::string request;
  for (const auto& url : urls) {
    // A line break would end the line early; such an argument is no link.
    if (url.empty() || url.find_first_of("\r\n") != std::string::npos) continue;
    if (request.size() + kUrlLine.size() + url.size() + 1 + kReopen.size() > kMaxRequest) break;
    request.append(kUrlLine).append(url).push_back('\n');
  }
  request.append(kReopen);
  if (Status sent = write_all_fd(client.get(), request); !sent) return fail("single instance: " + sent.error());
  return std::shared_ptr<SingleInstance>(new SingleInstance(Role::kSecondary, UniqueFd()));
}

void SingleInstance::watch_urls(std::function<void(std::vector<std::string>)> on_urls) {
  on_urls_ = std::make_shared<std::function<void(std::vector<std::string>)>>(std::move(on_urls));
}

void SingleInstance::watch(std::function<void()> on_reopen) {
  on_reopen_ = std::make_shared<std::function<void()>>(std::move(on_reopen));
  if (role_ != Role::kPrimary || source_ != 0) return;
  source_ = g_unix_fd_add(fd_.get(), G_IO_IN, reinterpret_cast<GUnixFDSourceFunc>(&SingleInstance::on_accept), this);
}

int SingleInstance::on_accept(int fd, unsigned, void* data) {
  auto* self = static_cast<SingleInstance*>(data);
  for (;;) {
    UniqueFd conn(::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!conn) break;
    if (!same_user(conn.get())) continue;
    int peer_fd = conn.get();
    auto* peer = new Peer{std::move(conn), self->on_reopen_, self->on_urls_, {}};
    g_unix_fd_add_full(
        G_PRIORITY_DEFAULT, peer_fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
        [](int conn_fd, GIOCondition, gpointer p) -> gboolean {
          auto* peer = static_cast<Peer*>(p);
          char buf[4096];
          ssize_t n = ::read(conn_fd, buf, sizeof buf);
          if (n < 0 && (errno == EAGAIN || errno == EINTR)) return G_SOURCE_CONTINUE;
          if (n > 0) peer->received.append(buf, static_cast<size_t>(n));
          const bool ended = peer->received == kReopen || peer->received.ends_with("\n" + std::string(kReopen));
          if (n > 0 && !ended && peer->received.size() <= kMaxRequest) return G_SOURCE_CONTINUE;
          auto urls = parse_request(peer->received);
          try {
            // Links go to the URL handler; every complete request reopens as well, since the handler
            // may keep none of them (a scheme it does not handle) and the later start must still show
            // the window.
            if (urls && !urls->empty() && peer->on_urls && *peer->on_urls) (*peer->on_urls)(std::move(*urls));
            if (urls && peer->on_reopen && *peer->on_reopen) (*peer->on_reopen)();
          } catch (...) {
            // The loop must go on whatever the handler does.
          }
          return G_SOURCE_REMOVE;
        },
        peer,
        // The connection closes with its source.
        [](gpointer p) { delete static_cast<Peer*>(p); });
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace quarn::fw::gtk
