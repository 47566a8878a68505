#include "quarn/fw/gtk/single_instance.h"

#include <errno.h>
#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "quarn/base/files.h"

namespace quarn::fw::gtk {

namespace {

constexpr std::string_view kReopen = "reopen\n";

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
  int fd = -1;
  std::shared_ptr<std::function<void()>> on_reopen;
  std::string received;
  ~Peer() {
    if (fd >= 0) ::close(fd);
  }
};

bool same_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::getuid();
}

}  // namespace

SingleInstance::SingleInstance(Role role, int fd) : role_(role), fd_(fd) {}

SingleInstance::~SingleInstance() {
  if (source_ != 0) g_source_remove(source_);
  if (fd_ >= 0) ::close(fd_);
}

Result<std::shared_ptr<SingleInstance>> SingleInstance::acquire(std::string_view name) {
  if (name.empty()) return fail("single instance: empty name");
  sockaddr_un addr;
  socklen_t len = make_address(name, addr);

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail("single instance: " + os_error_text(errno));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0) {
    if (::listen(fd, 8) != 0) {
      int err = errno;
      ::close(fd);
      return fail("single instance: " + os_error_text(err));
    }
    return std::shared_ptr<SingleInstance>(new SingleInstance(Role::Primary, fd));
  }
  int bind_error = errno;
  ::close(fd);
  if (bind_error != EADDRINUSE) return fail("single instance: " + os_error_text(bind_error));

  int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (client < 0) return fail("single instance: " + os_error_text(errno));
  if (::connect(client, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    int err = errno;
    ::close(client);
    return fail("single instance: the running instance does not answer: " + os_error_text(err));
  }
  Status sent = write_all_fd(client, kReopen);
  ::close(client);
  if (!sent) return fail("single instance: " + sent.error());
  return std::shared_ptr<SingleInstance>(new SingleInstance(Role::Secondary, -1));
}

void SingleInstance::watch(std::function<void()> on_reopen) {
  on_reopen_ = std::make_shared<std::function<void()>>(std::move(on_reopen));
  if (role_ != Role::Primary || source_ != 0) return;
  source_ = g_unix_fd_add(fd_, G_IO_IN, reinterpret_cast<GUnixFDSourceFunc>(&SingleInstance::on_accept), this);
}

int SingleInstance::on_accept(int fd, unsigned, void* data) {
  auto* self = static_cast<SingleInstance*>(data);
  for (;;) {
    int conn = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (conn < 0) break;
    if (!same_user(conn)) {
      ::close(conn);
      continue;
    }
    auto* peer = new Peer{conn, self->on_reopen_, {}};
    g_unix_fd_add_full(
        G_PRIORITY_DEFAULT, conn, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
        [](int conn_fd, GIOCondition, gpointer p) -> gboolean {
          auto* peer = static_cast<Peer*>(p);
          char buf[64];
          ssize_t n = ::read(conn_fd, buf, sizeof buf);
          if (n < 0 && (errno == EAGAIN || errno == EINTR)) return G_SOURCE_CONTINUE;
          if (n > 0) peer->received.append(buf, static_cast<size_t>(n));
          bool line_done = peer->received.find('\n') != std::string::npos;
          if (n > 0 && !line_done && peer->received.size() < 64) return G_SOURCE_CONTINUE;
          if (peer->received.starts_with(kReopen) && peer->on_reopen && *peer->on_reopen) {
            try {
              (*peer->on_reopen)();
            } catch (...) {
              // The loop must go on whatever the handler does.
            }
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
