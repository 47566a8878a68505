#pragma once
// The application's side of the autofill socket: the server the browser host relay connects to, its
// line protocol, and the `Autofill` state through which requests reach the vault window's page and its
// answers come back.
//
// Wire: UTF-8 lines, one JSON value each, ended by a line feed (a carriage return before it is dropped
// on reading). Replies are compact JSON objects with sorted keys. Every forwarded request gets exactly
// one reply: the page's (autofill_reply), "closed" when its send failed, or "timeout".
//
// Threads: the accept thread "vault-autofill", a reader and a writer per connection, and one timer
// thread for every request's timeout. Only a connection's writer writes to its socket.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quarn/base/json.h"
#include "quarn/base/line_reader.h"
#include "quarn/base/result.h"
#include "quarn/base/unique_fd.h"
#include "quarn/fw/channel.h"

namespace quarn::autofill {

// Longest request line, not counting its line end; longer lines are skipped without a reply.
inline constexpr std::size_t kMaxRequestLineBytes = 1'048'576;
inline constexpr std::chrono::milliseconds kReplyTimeout = std::chrono::seconds(120);
inline constexpr const char* kAcceptThreadName = "vault-autofill";
// Requests of one connection read but not yet answered on its socket, beyond which the server stops
// reading that connection until its client takes replies: a client that writes without reading must
// not make the application queue work and replies without end.
inline constexpr std::size_t kMaxUnansweredRequests = 1024;

// ---- replies

// The reply lines of one connection, written in order by its writer. Senders (the reader and every
// pending request of the connection) are counted; the writer ends once none is left and the queue is
// empty, when a write fails, or when the queue is closed.
//
// It also counts the connection's requests that are owed a reply: each is opened by the reader and
// settled when its reply line leaves the queue for the socket.
class ReplyQueue {
 public:
  // False when the writer has ended (the line is dropped).
  bool push(std::string line);
  // The next line; none when the writer is to end.
  std::optional<std::string> next();
  // The writer has ended: later pushes are refused, waiting ones wake.
  void close();
  bool closed() const;

  // A request that will get exactly one reply line; returns how many are now owed.
  std::size_t open_request();
  // Waits while `limit` or more requests are owed; false when the queue closed instead.
  bool wait_for_room(std::size_t limit);
  std::size_t unanswered() const;

 private:
  friend class ReplySender;
  void add_sender();
  void drop_sender();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> lines_;
  std::size_t senders_ = 0;
  std::size_t unanswered_ = 0;
  bool closed_ = false;
};

// One sending side of a queue. Copies count as further senders.
class ReplySender {
 public:
  ReplySender() = default;
  explicit ReplySender(std::shared_ptr<ReplyQueue> queue);
  ReplySender(const ReplySender& other);
  ReplySender& operator=(const ReplySender& other);
  ReplySender(ReplySender&& other) noexcept = default;
  ReplySender& operator=(ReplySender&& other) noexcept;
  ~ReplySender();

  // Gives up this sending side now.
  void reset();
  ReplyQueue* queue() const { return queue_.get(); }

 private:
  std::shared_ptr<ReplyQueue> queue_;
};

// {"error": "closed", "type": "error"}
Json reply_closed();

// Queues `reply` (or {"error": "bad-reply", "type": "error"} when it is not an object) with its "id" set
// to `id`, as compact JSON with sorted keys. True when the connection's writer took the line.
bool write_autofill_reply(const ReplySender& queue, const Json& id, Json reply);

// ---- the managed state

struct PendingRequest {
  ReplySender queue;
  Json id;  // the request's own "id"; null when it had none
};

// Registered once at setup. `page` and `pending_requests` have their own locks, never held together.
struct Autofill {
  Autofill() = default;
  // Registration moves the value in before anyone can hold its locks.
  Autofill(Autofill&& other) noexcept
      : page(std::move(other.page)),
        pending_requests(std::move(other.pending_requests)),
        next_id(other.next_id.load()) {}

  std::mutex page_mu;
  std::optional<fw::Channel> page;
  std::mutex pending_mu;
  std::map<std::uint64_t, PendingRequest> pending_requests;
  // Forwarded ids: the first is 1; unique for the life of the process.
  std::atomic<std::uint64_t> next_id{0};
};

// Removes and returns the pending request `id`, if it is still pending.
std::optional<PendingRequest> take_pending(Autofill& state, std::uint64_t id);

// autofill_subscribe: the channel replaces the page's earlier one.
void subscribe_page(Autofill& state, fw::Channel channel);

// autofill_reply: answers the pending request `id` with `response`; false when it is not pending or
// its connection can no longer be written to.
bool answer_pending(Autofill& state, std::uint64_t id, Json response);

// The timeout of request `id`: "timeout" to its client unless it was answered first.
void autofill_timeout(Autofill& state, std::uint64_t id);

// ---- reading lines

using quarn::LineStatus;

// Buffered reads of request lines from a socket, at most kMaxRequestLineBytes each.
class LineReader {
 public:
  explicit LineReader(int fd, std::size_t buffer_bytes = 8192) : lines_(fd, kMaxRequestLineBytes, buffer_bytes) {}
  LineStatus read_json_line(std::string& line) { return lines_.next(line); }

 private:
  quarn::LineReader lines_;
};

// ---- the server

// What the server needs of the application. Both are called on connection threads and must not wait
// for the main thread.
struct AutofillRoutes {
  // Raises "vault-autofill-open" (its failure is ignored by the caller).
  std::function<Status()> open_vault;
  // A window labelled "vault" exists (hidden counts).
  std::function<bool()> vault_window_exists;
};

struct AutofillServerOptions {
  std::filesystem::path socket_path;
  std::chrono::milliseconds reply_timeout = kReplyTimeout;
  // The uid a peer must run as; the server's effective uid when none.
  std::optional<uid_t> peer_uid;
  // Unanswered requests at which a connection stops being read (at least 1).
  std::size_t max_unanswered = kMaxUnansweredRequests;
};

// Makes the socket's folder (created when missing) private to the user, as make_own_dir does: it is
// reached as open_own_dir reaches it (a link only when the user's own, to a folder of the user's own),
// must be owned by the effective user and loses every group and other permission. Errors: make_own_dir's ("folder <path> not owned by this user", "<path> is not a
// folder") or the failing call's text.
Status make_private_folder(const std::filesystem::path& dir);

// The listening socket at `path`, mode 0600, in a folder made private first. A file left there is
// replaced unless it is our own user's socket and a process of our own user answers on it: "the
// autofill socket is in use by another process" then. Another user's socket is never kept, answering
// or not: whoever holds it would otherwise receive the browser's requests.
Result<UniqueFd> listen_autofill_socket(const std::filesystem::path& path);

// One timer thread for every request's timeout.
class TimerService {
 public:
  TimerService();
  ~TimerService();
  TimerService(const TimerService&) = delete;
  TimerService& operator=(const TimerService&) = delete;

  // Runs `task` on the timer thread once `delay` has passed; dropped when the service stops first.
  void schedule(std::chrono::milliseconds delay, std::function<void()> task);
  void stop();

 private:
  void run();

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> tasks_;
  bool stopping_ = false;
  std::thread thread_;
};

class AutofillServer {
 public:
  // Binds the socket and starts the accept thread. The routes must be ready to answer before this
  // is called: the first connection may come at once.
  static Result<std::unique_ptr<AutofillServer>> start(AutofillServerOptions options, std::shared_ptr<Autofill> state,
                                                       AutofillRoutes routes);
  ~AutofillServer();
  AutofillServer(const AutofillServer&) = delete;
  AutofillServer& operator=(const AutofillServer&) = delete;

  // Stops accepting, ends every connection (pending requests are left to answer nobody) and joins
  // every thread. The socket file stays.
  void stop();

  // Connections whose threads are still running.
  std::size_t live_connections();
  // Readers waiting for their client to take replies before they read on.
  std::size_t readers_waiting() const { return readers_waiting_; }
  // The most requests any connection has had unanswered at once.
  std::size_t peak_unanswered() const { return peak_unanswered_; }

 private:
  struct Connection;
  AutofillServer(AutofillServerOptions options, std::shared_ptr<Autofill> state, AutofillRoutes routes, UniqueFd fd);
  void accept_loop();
  bool peer_allowed(int fd) const;
  void serve(const std::shared_ptr<Connection>& connection);
  void handle_line(const std::string& line, const ReplySender& queue, ReplyQueue& replies);
  void reap_finished();

  AutofillServerOptions options_;
  std::shared_ptr<Autofill> state_;
  AutofillRoutes routes_;
  UniqueFd listen_fd_;
  TimerService timers_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> readers_waiting_{0};
  std::atomic<std::size_t> peak_unanswered_{0};
  std::mutex connections_mu_;
  std::list<std::shared_ptr<Connection>> connections_;
  std::thread accept_thread_;
};

}  // namespace quarn::autofill
