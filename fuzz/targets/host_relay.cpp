// The browser host relay on outside bytes. The first byte picks the side: the browser's frames on the
// relay's input (no application running, so each message is answered by the relay itself), or the
// application's lines on the socket side, relayed back as frames. Either way the relay must end with a
// status and every frame it writes must be whole.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "quarn/autofill/host_relay.h"
#include "quarn/autofill/launcher.h"

namespace {

class RefusingLauncher final : public quarn::autofill::Launcher {
 public:
  bool launch() override { return false; }
};

// A descriptor reading the given bytes from the start.
int memory_file(const std::uint8_t* data, std::size_t size) {
  int fd = ::memfd_create("fuzz-input", MFD_CLOEXEC);
  if (fd < 0) std::abort();
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::write(fd, data + done, size - done);
    if (n <= 0) std::abort();
    done += static_cast<std::size_t>(n);
  }
  ::lseek(fd, 0, SEEK_SET);
  return fd;
}

// Checks that the output is a sequence of whole frames, each at most the limit.
void check_frames(int fd) {
  ::lseek(fd, 0, SEEK_SET);
  std::string out;
  char buf[65536];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  std::size_t at = 0;
  while (at < out.size()) {
    if (out.size() - at < 4) std::abort();
    std::uint32_t length;
    std::memcpy(&length, out.data() + at, 4);
    if (length > quarn::autofill::kMaxMessageBytes || out.size() - at - 4 < length) std::abort();
    at += 4 + length;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool socket_side = data[0] & 1;
  ++data;
  --size;
  int output = ::memfd_create("fuzz-output", MFD_CLOEXEC);
  if (output < 0) std::abort();
  if (!socket_side) {
    int input = memory_file(data, size);
    RefusingLauncher launcher;
    int code = quarn::autofill::run_relay(input, output, "/nonexistent/quarn-fuzz.sock", launcher);
    if (code != 0 && code != 1) std::abort();
    ::close(input);
  } else {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) std::abort();
    auto out = std::make_shared<quarn::autofill::HostOutput>(output);
    auto slot = std::make_shared<quarn::autofill::ConnectionSlot>();
    std::uint64_t id;
    {
      std::lock_guard lock(slot->mutex());
      id = slot->put(quarn::UniqueFd(::dup(pair[0])));
    }
    // The application's side writes its lines and goes; the reader sees the end of the stream.
    std::size_t done = 0;
    while (done < size) {
      ssize_t n = ::send(pair[1], data + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n <= 0) break;  // the socket buffer is full: what was sent is enough for one run
      done += static_cast<std::size_t>(n);
    }
    ::close(pair[1]);
    quarn::autofill::relay_socket_to_stdout(out, slot, {id, quarn::UniqueFd(pair[0])});
  }
  check_frames(output);
  ::close(output);
  return 0;
}
