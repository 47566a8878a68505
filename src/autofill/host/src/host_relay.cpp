#include "quarn/autofill/host_relay.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include "quarn/base/files.h"
#include "quarn/base/home.h"
#include "quarn/base/line_reader.h"

namespace quarn::autofill {
namespace {

// Large blocks: a message of up to 1 MiB crosses in a few reads.
constexpr std::size_t kReadBufferBytes = 65536;
constexpr int kPipeBytes = 1 << 20;
// Messages that arrive together leave together, in writes of up to this many bytes.
constexpr std::size_t kBatchBytes = 65536;

// Buffered reads of exact byte counts from the browser's channel.
class InputReader {
 public:
  explicit InputReader(int fd) : fd_(fd), buf_(kReadBufferBytes) {}

  // True when a whole frame is waiting in the buffer, so the next read_frame does not read.
  bool frame_buffered() const {
    if (len_ - pos_ < 4) return false;
    std::uint32_t len = 0;
    std::memcpy(&len, buf_.data() + pos_, sizeof len);
    return len_ - pos_ - 4 >= len;
  }

  // Bytes read before the end of input (fewer than n only at the end), or -1 on a read error.
  ssize_t read_exact(char* dst, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
      if (pos_ < len_) {
        std::size_t take = std::min(n - got, len_ - pos_);
        std::memcpy(dst + got, buf_.data() + pos_, take);
        pos_ += take;
        got += take;
        continue;
      }
      // Large bodies go straight into the destination.
      bool direct = n - got >= buf_.size();
      ssize_t r = ::read(fd_, direct ? dst + got : buf_.data(), direct ? n - got : buf_.size());
      if (r < 0) {
        if (errno == EINTR) continue;
        return -1;
      }
      if (r == 0) break;
      if (direct) {
        got += static_cast<std::size_t>(r);
      } else {
        pos_ = 0;
        len_ = static_cast<std::size_t>(r);
      }
    }
    return static_cast<ssize_t>(got);
  }

 private:
  int fd_;
  std::vector<char> buf_;
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
};

enum class FrameStatus { kFrame, kEnd, kError };

FrameStatus read_frame(InputReader& in, std::string& body) {
  char len_bytes[4];
  ssize_t r = in.read_exact(len_bytes, sizeof len_bytes);
  if (r < 0) return FrameStatus::kError;
  if (r < 4) return FrameStatus::kEnd;
  std::uint32_t len = 0;
  std::memcpy(&len, len_bytes, sizeof len);  // native byte order
  if (len > kMaxMessageBytes) return FrameStatus::kError;
  body.resize(len);
  r = in.read_exact(body.data(), len);
  if (r < 0 || static_cast<std::size_t>(r) != len) return FrameStatus::kError;
  return FrameStatus::kFrame;
}

// True when the process listening behind connection `fd` runs as `uid`. The kernel took the
// listener's credentials when it called listen, so a socket passed on to someone else still counts as
// its creator's.
bool served_by(int fd, uid_t uid) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && len == sizeof cred && cred.uid == uid;
}

UniqueFd connect_socket(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& p = path.native();
  if (p.size() >= sizeof addr.sun_path) return UniqueFd();
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fd;
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return UniqueFd();
  return fd;
}

Json request_id(const Json& request) {
  if (request.is_object()) {
    auto it = request.find("id");
    if (it != request.end()) return *it;
  }
  return nullptr;
}

Json not_running_reply(Json id) {
  return Json{{"error", "app-not-running"}, {"id", std::move(id)}, {"type", "error"}};
}

// Whether the app owes this message a line back: it answers every object it reads, and drops any other
// value and any line over its limit without a word.
bool expects_answer(const Json& message, std::size_t line_bytes) {
  return message.is_object() && line_bytes <= kMaxMessageBytes;
}

bool is_launch(const Json& message) {
  if (!message.is_object()) return false;
  auto it = message.find("type");
  return it != message.end() && it->is_string() && it->get_ref<const std::string&>() == "launch";
}

class Relay {
 public:
  Relay(int output_fd, std::filesystem::path socket_path, Launcher& launcher, RelayOptions options)
      : out_(std::make_shared<HostOutput>(output_fd)),
        slot_(std::make_shared<ConnectionSlot>()),
        socket_path_(std::move(socket_path)),
        launcher_(launcher),
        options_(std::move(options)) {
    options_.max_unanswered = std::max<std::size_t>(options_.max_unanswered, 1);
  }

  ~Relay() {
    {
      std::lock_guard lock(slot_->mutex());
      slot_->close();
      slot_->shutdown_readers();
    }
    // Outside the slot's lock: a reader takes it on its way out.
    for (auto& [id, reader] : readers_) reader.join();
  }

  // The line is held back until flush(); the input loop flushes before it would wait for input.
  void handle(const Json& message) {
    if (is_launch(message)) {
      flush();
      bool ok = launcher_.launch();
      write_host_message(*out_, launched_reply(message, ok));
      return;
    }
    const std::size_t start = lines_.size();
    append_compact_json(lines_, message);
    const bool answered = expects_answer(message, lines_.size() - start);
    lines_ += '\n';
    pending_.push_back({lines_.size(), request_id(message), answered});
    if (lines_.size() >= kBatchBytes) flush();
  }

  bool holding() const { return !pending_.empty(); }

  // Sends the held lines in one write where it can. A line whose bytes did not all go out is answered
  // as not delivered, and the lines after it try a fresh connection, as if each had been sent alone.
  // While the app owes the relay too many answers, sending waits for them.
  void flush() {
    std::size_t from = 0;  // first byte not yet delivered
    std::size_t next = 0;  // first held line not yet delivered
    while (next < pending_.size()) {
      auto step = forward(next, from);
      if (step.waiting) {
        const std::size_t owed = slot_->owed(*step.waiting);
        if (options_.on_wait) options_.on_wait(owed);
        slot_->wait_for_room(*step.waiting, options_.max_unanswered);
        continue;
      }
      from += step.sent;
      if (from == pending_[step.stop - 1].end) {
        next = step.stop;
        continue;
      }
      while (pending_[next].end <= from) ++next;
      write_host_message(*out_, not_running_reply(pending_[next].id));
      from = pending_[next].end;
      ++next;
    }
    lines_.clear();
    pending_.clear();
  }

 private:
  struct Held {
    std::size_t end;  // offset just past the line in lines_
    Json id;
    bool answered;  // the app owes it a line back
  };

  struct Step {
    std::size_t sent = 0;  // bytes delivered from `from`
    std::size_t stop = 0;  // the lines tried were [next, stop)
    std::optional<std::uint64_t> waiting;  // nothing tried: the connection owes too many answers
  };

  // Sends the held lines from `next` (whose bytes start at `from`) that the app has room for. Fewer bytes
  // than tried when the connection failed or none could be made.
  Step forward(std::size_t next, std::size_t from) {
    Step step;
    step.stop = next + 1;
    std::lock_guard lock(slot_->mutex());
    if (slot_->empty() && !connect()) return step;
    const std::uint64_t id = *slot_->id();
    const std::size_t room = slot_->room(id, options_.max_unanswered);
    if (room == 0) {
      step.waiting = id;
      return step;
    }
    std::size_t owed = 0;
    std::size_t stop = next;
    for (; stop < pending_.size(); ++stop) {
      if (!pending_[stop].answered) continue;
      if (owed == room) break;
      ++owed;
    }
    step.stop = stop;
    // Counted before the bytes go: an answer may come back before send returns.
    slot_->add_owed(id, owed);
    const std::size_t end = pending_[stop - 1].end;
    // A peer that has gone comes back as EPIPE even where SIGPIPE is not ignored.
    step.sent = send_all(slot_->fd(), std::string_view(lines_).substr(from, end - from));
    if (step.sent != end - from) slot_->close();
    return step;
  }

  // Needs the slot's lock.
  bool connect() {
    UniqueFd fd = connect_socket(socket_path_);
    if (!fd) return false;
    // Only our own user's app may hear the browser's requests (page addresses among them) and answer
    // them: a socket that someone else managed to put in place is no app of ours.
    if (!served_by(fd.get(), options_.app_uid.value_or(::geteuid()))) return false;
    UniqueFd dup(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
    std::uint64_t id = slot_->put(std::move(fd));
    // Without a duplicate the connection still carries requests; answers just cannot come back.
    if (!dup) return true;
    join_finished_readers();
    slot_->add_reader(id, dup.get());
    // Before the thread starts: a reader that stops at once must find its connection tracked.
    slot_->track(id);
    try {
      readers_.emplace(id, std::thread(relay_socket_to_stdout, out_, slot_, ReaderConnection{id, std::move(dup)}));
    } catch (const std::system_error&) {
      // No thread for the answers: give the connection up and let the extension ask again.
      slot_->untrack(id);
      slot_->remove_reader(id);
      // The duplicate went into the thread's arguments and was closed with them.
      slot_->close();
      return false;
    }
    return true;
  }

  // Needs the slot's lock. A reader that has left the slot's list takes the lock no more, so
  // joining it here cannot wait on ourselves; only a reconnecting relay has any to join.
  void join_finished_readers() {
    for (auto it = readers_.begin(); it != readers_.end();) {
      if (slot_->has_reader(it->first)) {
        ++it;
        continue;
      }
      it->second.join();
      it = readers_.erase(it);
    }
  }

  std::shared_ptr<HostOutput> out_;
  std::shared_ptr<ConnectionSlot> slot_;
  std::filesystem::path socket_path_;
  Launcher& launcher_;
  RelayOptions options_;
  // One buffer for every batch keeps it from growing again for each one.
  std::string lines_;
  std::vector<Held> pending_;
  // Each connection's reader thread, by connection id; joined once it has left the slot, and at the end.
  std::map<std::uint64_t, std::thread> readers_;
};

}  // namespace

HostOutput::HostOutput(int fd) : owned_(::fcntl(fd, F_DUPFD_CLOEXEC, 0)), fd_(owned_ ? owned_.get() : fd) {}

HostOutput::~HostOutput() = default;

namespace {

// Writes every part whole, in order, under the output's lock.
Status write_parts(int fd, iovec* next, int left) {
  while (left > 0) {
    ssize_t n = ::writev(fd, next, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    if (n == 0) return fail("failed to write whole buffer");
    auto done = static_cast<std::size_t>(n);
    while (left > 0 && done >= next->iov_len) {
      done -= next->iov_len;
      ++next;
      --left;
    }
    if (left > 0) {
      next->iov_base = static_cast<char*>(next->iov_base) + done;
      next->iov_len -= done;
    }
  }
  return {};
}

}  // namespace

Status write_framed(HostOutput& out, std::string_view body) {
  if (body.size() > kMaxMessageBytes) return fail("message too long");
  auto len = static_cast<std::uint32_t>(body.size());
  char head[sizeof len];
  std::memcpy(head, &len, sizeof len);
  // Length and body go out together without copying the body into a frame first.
  iovec parts[2] = {{head, sizeof head}, {const_cast<char*>(body.data()), body.size()}};
  std::lock_guard lock(out.mu_);
  return write_parts(out.fd_, parts, 2);
}

Status write_frames(HostOutput& out, std::string_view frames) {
  iovec part{const_cast<char*>(frames.data()), frames.size()};
  std::lock_guard lock(out.mu_);
  return write_parts(out.fd_, &part, 1);
}

void write_host_message(HostOutput& out, const Json& message) {
  (void)write_framed(out, to_compact_json(message));
}

Json app_not_running_reply(const Json& request) { return not_running_reply(request_id(request)); }

Json launched_reply(const Json& request, bool ok) {
  return Json{{"id", request_id(request)}, {"ok", ok}, {"type", "launched"}};
}

ConnectionSlot::~ConnectionSlot() = default;

std::uint64_t ConnectionSlot::put(UniqueFd fd) {
  current_.reset();
  current_.emplace(Held{std::move(fd), next_id_++});
  return current_->id;
}

void ConnectionSlot::close() { current_.reset(); }

void ConnectionSlot::close_if(std::uint64_t id) {
  if (current_ && current_->id == id) close();
}

void ConnectionSlot::shutdown_readers() {
  for (const auto& [id, fd] : readers_) ::shutdown(fd, SHUT_RDWR);
}

void ConnectionSlot::track(std::uint64_t id) {
  {
    std::lock_guard lock(owed_mu_);
    tracked_ = id;
    owed_ = 0;
  }
  owed_cv_.notify_all();
}

void ConnectionSlot::add_owed(std::uint64_t id, std::size_t n) {
  std::lock_guard lock(owed_mu_);
  if (tracked_ == id) owed_ += n;
}

void ConnectionSlot::answered(std::uint64_t id) {
  {
    std::lock_guard lock(owed_mu_);
    if (tracked_ != id || owed_ == 0) return;
    --owed_;
  }
  owed_cv_.notify_all();
}

void ConnectionSlot::untrack(std::uint64_t id) {
  {
    std::lock_guard lock(owed_mu_);
    if (tracked_ != id) return;
    tracked_.reset();
    owed_ = 0;
  }
  owed_cv_.notify_all();
}

std::size_t ConnectionSlot::room(std::uint64_t id, std::size_t limit) {
  std::lock_guard lock(owed_mu_);
  if (tracked_ != id) return SIZE_MAX;
  return owed_ >= limit ? 0 : limit - owed_;
}

void ConnectionSlot::wait_for_room(std::uint64_t id, std::size_t limit) {
  std::unique_lock lock(owed_mu_);
  owed_cv_.wait(lock, [&] { return tracked_ != id || owed_ < limit; });
}

std::size_t ConnectionSlot::owed(std::uint64_t id) {
  std::lock_guard lock(owed_mu_);
  return tracked_ == id ? owed_ : 0;
}

void relay_socket_to_stdout(std::shared_ptr<HostOutput> out, std::shared_ptr<ConnectionSlot> slot,
                            ReaderConnection conn) {
  LineReader reader(conn.fd.get(), kMaxMessageBytes, kReadBufferBytes);
  std::string line;
  // Frames of lines that came in together go out in one write; none waits for a line still to come.
  std::string frames;
  for (;;) {
    if (!frames.empty() && (frames.size() >= kBatchBytes || !reader.line_buffered())) {
      (void)write_frames(*out, frames);
      frames.clear();
    }
    LineStatus status = reader.next(line);
    if (status == LineStatus::kLine || status == LineStatus::kTooLong) slot->answered(conn.id);
    if (status == LineStatus::kTooLong) continue;
    if (status != LineStatus::kLine) break;
    if (line.size() >= kBatchBytes) {
      // Large bodies go out from where they are rather than being copied into the batch.
      if (!frames.empty()) (void)write_frames(*out, frames);
      frames.clear();
      (void)write_framed(*out, line);
      continue;
    }
    auto len = static_cast<std::uint32_t>(line.size());
    frames.append(reinterpret_cast<const char*>(&len), sizeof len);
    frames += line;
  }
  if (!frames.empty()) (void)write_frames(*out, frames);
  {
    std::lock_guard lock(slot->mutex());
    // A newer connection may already sit in the slot after a failed write; it is not ours to close.
    slot->close_if(conn.id);
    slot->remove_reader(conn.id);
  }
  // After the slot is emptied: a sender woken by this finds no connection and makes a new one.
  slot->untrack(conn.id);
  conn.fd.reset();
}

int run_relay(int input_fd, int output_fd, const std::filesystem::path& socket_path, Launcher& launcher,
              RelayOptions options) {
  Relay relay(output_fd, socket_path, launcher, std::move(options));
  InputReader in(input_fd);
  // Frames are read and parsed on a thread of their own, so that the next messages come in while these
  // go out to the app. They cross over in batches (all that one read brought), and at most two batches
  // wait; beyond that the browser's writes wait, as before.
  constexpr std::size_t kMaxBatches = 2;
  constexpr std::size_t kMaxBatchMessages = 1024;
  using Batch = std::vector<Json>;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Batch> waiting;
  bool reader_idle = false;  // the reader waits for the browser: nothing more is buffered
  std::optional<FrameStatus> ended;
  std::thread reader([&] {
    std::string body;
    Batch batch;
    // Hands the batch over (waiting for room), then says whether the reader goes on to wait for the
    // browser or how the input ended.
    auto hand_over = [&](bool idle, std::optional<FrameStatus> end) {
      {
        std::unique_lock lock(mu);
        if (!batch.empty()) {
          cv.wait(lock, [&] { return waiting.size() < kMaxBatches; });
          waiting.push_back(std::move(batch));
          batch.clear();
        }
        reader_idle = idle;
        ended = end;
      }
      cv.notify_all();
    };
    for (;;) {
      const bool idle = !in.frame_buffered();
      if (idle || batch.size() >= kMaxBatchMessages) hand_over(idle, std::nullopt);
      FrameStatus status = read_frame(in, body);
      if (status != FrameStatus::kFrame) return hand_over(false, status);
      if (idle) {
        std::lock_guard lock(mu);
        reader_idle = false;
      }
      auto message = parse_json(body);
      if (message) batch.push_back(std::move(*message));
    }
  });
  int code = 0;
  for (;;) {
    std::unique_lock lock(mu);
    // Held lines go out before the relay would wait for the browser, never later.
    cv.wait(lock, [&] { return !waiting.empty() || ended || (reader_idle && relay.holding()); });
    if (waiting.empty()) {
      if (ended) {
        code = *ended == FrameStatus::kEnd ? 0 : 1;
        break;
      }
      lock.unlock();
      relay.flush();
      continue;
    }
    Batch batch = std::move(waiting.front());
    waiting.pop_front();
    lock.unlock();
    cv.notify_all();
    for (const auto& message : batch) relay.handle(message);
  }
  reader.join();
  relay.flush();
  return code;
}

int run_native_messaging_host() {
  auto socket_path = autofill_socket_path();
  if (!socket_path) return 1;
  // Messages of up to 1 MiB come and go all the time in this process: keep such blocks in the heap
  // rather than mapping, faulting in and unmapping them for every message.
  ::mallopt(M_MMAP_THRESHOLD, 8 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 32 << 20);
  // Larger pipes to and from the browser mean fewer wake-ups per message; where the channel is not a
  // pipe, or the size is not allowed, the call fails and nothing changes.
  for (int fd : {STDIN_FILENO, STDOUT_FILENO}) (void)::fcntl(fd, F_SETPIPE_SZ, kPipeBytes);
  SystemLauncher launcher;
  return run_relay(STDIN_FILENO, STDOUT_FILENO, *socket_path, launcher);
}

}  // namespace quarn::autofill
