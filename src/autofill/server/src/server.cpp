#include "quarn/autofill/server.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "quarn/base/files.h"

namespace quarn::autofill {

// ---- replies

bool ReplyQueue::push(std::string line) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    lines_.push_back(std::move(line));
  }
  cv_.notify_all();
  return true;
}

std::optional<std::string> ReplyQueue::next() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return closed_ || !lines_.empty() || senders_ == 0; });
  if (closed_ || lines_.empty()) return std::nullopt;
  std::string line = std::move(lines_.front());
  lines_.pop_front();
  if (unanswered_ > 0) --unanswered_;
  lock.unlock();
  // The reader may be waiting for room.
  cv_.notify_all();
  return line;
}

std::size_t ReplyQueue::open_request() {
  std::lock_guard lock(mu_);
  return ++unanswered_;
}

bool ReplyQueue::wait_for_room(std::size_t limit) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return closed_ || unanswered_ < limit; });
  return !closed_;
}

std::size_t ReplyQueue::unanswered() const {
  std::lock_guard lock(mu_);
  return unanswered_;
}

void ReplyQueue::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    lines_.clear();
  }
  cv_.notify_all();
}

bool ReplyQueue::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

void ReplyQueue::add_sender() {
  std::lock_guard lock(mu_);
  ++senders_;
}

void ReplyQueue::drop_sender() {
  bool last = false;
  {
    std::lock_guard lock(mu_);
    last = --senders_ == 0;
  }
  if (last) cv_.notify_all();
}

ReplySender::ReplySender(std::shared_ptr<ReplyQueue> queue) : queue_(std::move(queue)) {
  if (queue_) queue_->add_sender();
}

ReplySender::ReplySender(const ReplySender& other) : queue_(other.queue_) {
  if (queue_) queue_->add_sender();
}

ReplySender& ReplySender::operator=(const ReplySender& other) {
  if (this != &other) {
    reset();
    queue_ = other.queue_;
    if (queue_) queue_->add_sender();
  }
  return *this;
}

ReplySender& ReplySender::operator=(ReplySender&& other) noexcept {
  if (this != &other) {
    reset();
    queue_ = std::move(other.queue_);
  }
  return *this;
}

ReplySender::~ReplySender() { reset(); }

void ReplySender::reset() {
  if (queue_) queue_->drop_sender();
  queue_.reset();
}

Json reply_closed() { return Json{{"error", "closed"}, {"type", "error"}}; }

bool write_autofill_reply(const ReplySender& queue, const Json& id, Json reply) {
  if (!reply.is_object()) reply = Json{{"error", "bad-reply"}, {"type", "error"}};
  reply["id"] = id;
  ReplyQueue* target = queue.queue();
  return target != nullptr && target->push(to_compact_json(reply));
}

// ---- the managed state

std::optional<PendingRequest> take_pending(Autofill& state, std::uint64_t id) {
  std::lock_guard lock(state.pending_mu);
  auto it = state.pending_requests.find(id);
  if (it == state.pending_requests.end()) return std::nullopt;
  PendingRequest entry = std::move(it->second);
  state.pending_requests.erase(it);
  return entry;
}

void subscribe_page(Autofill& state, fw::Channel channel) {
  std::lock_guard lock(state.page_mu);
  state.page = std::move(channel);
}

bool answer_pending(Autofill& state, std::uint64_t id, Json response) {
  auto entry = take_pending(state, id);
  return entry && write_autofill_reply(entry->queue, entry->id, std::move(response));
}

void autofill_timeout(Autofill& state, std::uint64_t id) {
  if (auto entry = take_pending(state, id)) {
    (void)write_autofill_reply(entry->queue, entry->id, Json{{"error", "timeout"}, {"type", "error"}});
  }
}

// ---- the socket

namespace {

Result<sockaddr_un> socket_address(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& p = path.native();
  if (p.empty() || p.size() >= sizeof addr.sun_path) return fail("the autofill socket path is too long");
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  return addr;
}

// True when a process of our own user accepts connections on the socket file at `addr` (a full
// backlog counts). A listener of another user does not count: its socket is to be replaced.
bool our_socket_answers(const sockaddr_un& addr) {
  UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!probe) return false;
  int r;
  do {
    r = ::connect(probe.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (r != 0 && errno == EINTR);
  // A full backlog tells nothing of who listens; the file's owner, checked first, stands for it.
  if (r != 0) return errno == EAGAIN || errno == EINPROGRESS;
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(probe.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return false;
  return cred.uid == ::geteuid();
}

void write_replies(ReplyQueue& queue, int fd) {
  while (auto line = queue.next()) {
    line->push_back('\n');
    // A client that has gone comes back as EPIPE, never as a signal.
    if (send_all(fd, *line) != line->size()) break;
  }
  queue.close();
  // The client sees the end of the connection; a reader still blocked on it wakes.
  ::shutdown(fd, SHUT_RDWR);
}

}  // namespace

Status make_private_folder(const std::filesystem::path& dir) {
  // The app data folder: never another user's, nor through another user's link; ours tightened.
  return make_own_dir(dir);
}

Result<UniqueFd> listen_autofill_socket(const std::filesystem::path& path) {
  // Private before anything is bound: no other user can reach the socket, nor swap the file under us.
  QUARN_TRY_STATUS(make_private_folder(path.parent_path()));
  QUARN_TRY(sockaddr_un addr, socket_address(path));

  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    const bool ours = S_ISSOCK(st.st_mode) && st.st_uid == ::geteuid();
    if (ours && our_socket_answers(addr)) return fail("the autofill socket is in use by another process");
    // Anything else goes, another user's live socket included; bind reports a file that stays.
    (void)::unlink(path.c_str());
  }

  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fail(os_error_text(errno));
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return fail(os_error_text(errno));
  // The kernel lowers a larger backlog to its own ceiling.
  if (::listen(fd.get(), INT_MAX) != 0) return fail(os_error_text(errno));
  if (::chmod(path.c_str(), 0600) != 0) return fail(os_error_text(errno));
  return fd;
}

// ---- timers

TimerService::TimerService() : thread_([this] { run(); }) {}

TimerService::~TimerService() { stop(); }

void TimerService::schedule(std::chrono::milliseconds delay, std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    tasks_.emplace(std::chrono::steady_clock::now() + delay, std::move(task));
  }
  cv_.notify_all();
}

void TimerService::stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    tasks_.clear();
  }
  cv_.notify_all();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void TimerService::run() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    if (tasks_.empty()) {
      cv_.wait(lock);
      continue;
    }
    auto first = tasks_.begin();
    if (first->first > std::chrono::steady_clock::now()) {
      // A copy: wait_until reads the deadline again on waking, and stop() may have freed the entry.
      const auto due = first->first;
      cv_.wait_until(lock, due);
      continue;
    }
    auto task = std::move(first->second);
    tasks_.erase(first);
    lock.unlock();
    try {
      task();
    } catch (...) {
      // A timeout that failed answers nobody; the service goes on.
    }
    lock.lock();
  }
}

// ---- the server

struct AutofillServer::Connection {
  explicit Connection(UniqueFd socket) : fd(std::move(socket)) {}
  UniqueFd fd;  // closed under connections_mu_
  std::shared_ptr<ReplyQueue> queue = std::make_shared<ReplyQueue>();
  std::thread thread;
  std::atomic<bool> finished{false};
};

AutofillServer::AutofillServer(AutofillServerOptions options, std::shared_ptr<Autofill> state, AutofillRoutes routes,
                               UniqueFd fd)
    : options_(std::move(options)), state_(std::move(state)), routes_(std::move(routes)), listen_fd_(std::move(fd)) {}

Result<std::unique_ptr<AutofillServer>> AutofillServer::start(AutofillServerOptions options,
                                                              std::shared_ptr<Autofill> state, AutofillRoutes routes) {
  if (!state) return fail("no autofill state");
  // Nothing would ever be read under a bound of none.
  options.max_unanswered = std::max<std::size_t>(options.max_unanswered, 1);
  QUARN_TRY(UniqueFd fd, listen_autofill_socket(options.socket_path));
  try {
    std::unique_ptr<AutofillServer> server(
        new AutofillServer(std::move(options), std::move(state), std::move(routes), std::move(fd)));
    server->accept_thread_ = std::thread([raw = server.get()] { raw->accept_loop(); });
    return server;
  } catch (...) {
    return fail("cannot start the autofill server: " + current_exception_text());
  }
}

AutofillServer::~AutofillServer() { stop(); }

void AutofillServer::stop() {
  if (!stopping_.exchange(true)) {
    // Wakes the accept thread's poll.
    ::shutdown(listen_fd_.get(), SHUT_RDWR);
  }
  if (accept_thread_.joinable()) accept_thread_.join();
  std::list<std::shared_ptr<Connection>> connections;
  {
    std::lock_guard lock(connections_mu_);
    for (auto& c : connections_) {
      if (c->fd) ::shutdown(c->fd.get(), SHUT_RDWR);
      c->queue->close();
    }
    connections.swap(connections_);
  }
  for (auto& c : connections) {
    if (c->thread.joinable()) c->thread.join();
  }
  timers_.stop();
}

std::size_t AutofillServer::live_connections() {
  std::lock_guard lock(connections_mu_);
  std::size_t n = 0;
  for (auto& c : connections_) n += c->finished ? 0 : 1;
  return n;
}

bool AutofillServer::peer_allowed(int fd) const {
  // The peer's process as the kernel saw it at connect; a socket of another family has none.
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return false;
  return cred.uid == options_.peer_uid.value_or(::geteuid());
}

void AutofillServer::reap_finished() {
  std::list<std::shared_ptr<Connection>> done;
  {
    std::lock_guard lock(connections_mu_);
    for (auto it = connections_.begin(); it != connections_.end();) {
      if ((*it)->finished) {
        done.push_back(std::move(*it));
        it = connections_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& c : done) {
    if (c->thread.joinable()) c->thread.join();
  }
}

void AutofillServer::accept_loop() {
  (void)::pthread_setname_np(::pthread_self(), kAcceptThreadName);
  while (!stopping_) {
    pollfd p{listen_fd_.get(), POLLIN, 0};
    int ready = ::poll(&p, 1, -1);
    if (stopping_) break;
    if (ready < 0) continue;
    UniqueFd fd(::accept4(listen_fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!fd) {
      if (errno != EINTR && errno != EAGAIN && errno != ECONNABORTED) {
        // Out of descriptors or memory: give the system a moment rather than spin.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      continue;
    }
    if (!peer_allowed(fd.get())) continue;
    reap_finished();
    auto connection = std::make_shared<Connection>(std::move(fd));
    std::lock_guard lock(connections_mu_);
    if (stopping_) break;
    try {
      connection->thread = std::thread([this, connection] { serve(connection); });
      connections_.push_back(connection);
    } catch (...) {
      // No thread for it: this connection is closed (with the Connection), the server goes on.
    }
  }
}

void AutofillServer::serve(const std::shared_ptr<Connection>& connection) {
  auto& queue = connection->queue;
  const int fd = connection->fd.get();
  try {
    ReplySender reader_side(queue);
    std::thread writer;
    try {
      writer = std::thread([queue, fd] { write_replies(*queue, fd); });
    } catch (...) {
      queue->close();
    }
    if (writer.joinable()) {
      LineReader reader(fd);
      std::string line;
      for (;;) {
        // Back-pressure: no further request is read while too many wait for the client to take
        // their replies (or for the page to answer). The socket's buffers then fill and the client's
        // writes wait.
        if (queue->unanswered() >= options_.max_unanswered) {
          ++readers_waiting_;
          const bool open = queue->wait_for_room(options_.max_unanswered);
          --readers_waiting_;
          if (!open) break;
        }
        LineStatus status = reader.read_json_line(line);
        if (status == LineStatus::kTooLong) continue;
        if (status != LineStatus::kLine) break;
        handle_line(line, reader_side, *queue);
      }
      // Replies still pending reach the client: the writer ends once they are all answered.
      reader_side.reset();
      writer.join();
    }
  } catch (...) {
    queue->close();
  }
  std::lock_guard lock(connections_mu_);
  connection->fd.reset();
  connection->finished = true;
}

void AutofillServer::handle_line(const std::string& line, const ReplySender& queue, ReplyQueue& replies) {
  auto parsed = parse_json(line);
  if (!parsed || !parsed->is_object()) return;
  Json& request = *parsed;
  // Every path below queues exactly one reply for it.
  const std::size_t owed = replies.open_request();
  for (std::size_t peak = peak_unanswered_; owed > peak && !peak_unanswered_.compare_exchange_weak(peak, owed);) {
  }
  Json id = nullptr;
  if (auto it = request.find("id"); it != request.end()) id = *it;
  auto type = request.find("type");
  if (type != request.end() && type->is_string() && type->get_ref<const std::string&>() == "unlock") {
    if (routes_.open_vault) (void)routes_.open_vault();
    (void)write_autofill_reply(queue, id, Json{{"type", "ok"}});
    return;
  }
  if (!routes_.vault_window_exists || !routes_.vault_window_exists()) {
    (void)write_autofill_reply(queue, id, reply_closed());
    return;
  }
  std::optional<fw::Channel> page;
  {
    std::lock_guard lock(state_->page_mu);
    page = state_->page;
  }
  if (!page) {
    (void)write_autofill_reply(queue, id, reply_closed());
    return;
  }
  const std::uint64_t n = state_->next_id.fetch_add(1) + 1;
  {
    std::lock_guard lock(state_->pending_mu);
    state_->pending_requests[n] = PendingRequest{ReplySender(queue), id};
  }
  auto sent = fw::send_json_to_channel(*page, Json{{"id", n}, {"message", std::move(request)}});
  if (sent.ok()) {
    timers_.schedule(options_.reply_timeout, [state = state_, n] { autofill_timeout(*state, n); });
    return;
  }
  if (auto entry = take_pending(*state_, n)) (void)write_autofill_reply(entry->queue, entry->id, reply_closed());
}

}  // namespace quarn::autofill
