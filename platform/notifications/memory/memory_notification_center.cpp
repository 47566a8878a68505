/*
 * Keeps the pending and shown lists in memory and runs callbacks one at a time on a worker thread.
 * Methods change the state under mutex_ on the caller's thread, then post a closure that run_queue
 * takes from queue_ and runs with the mutex released, so a callback can itself call the centre's
 * locking methods. While completions are held, new closures collect in held_ instead. No timer
 * runs here: a pending request moves to the shown list only through fire_pending.
 */
#include "quarn/notifications/memory_notification_center.h"

#include <algorithm>
#include <chrono>

namespace quarn::notifications {
namespace {

double now_seconds() {
  using namespace std::chrono;
  // Wall-clock seconds since the epoch with the fraction kept: 1500 ms after it gives 1.5.
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// The caller must hold mutex_. Identifiers that match nothing are ignored, and an empty list
// erases nothing.
template <class T, class Id>
void erase_by_identifier(std::vector<T>& items, const Id& identifier_of, const std::vector<std::string>& ids) {
  std::erase_if(items, [&](const T& item) {
    return std::find(ids.begin(), ids.end(), identifier_of(item)) != ids.end();
  });
}

}  // namespace

// The thread may enter run_queue at once, which is why worker_ must stay the last member declared.
MemoryNotificationCenter::MemoryNotificationCenter() : worker_([this] { run_queue(); }) {}

MemoryNotificationCenter::~MemoryNotificationCenter() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex so that the worker cannot miss it between testing its condition and
    // going to sleep.
    stopping_ = true;
    queue_.clear();
    held_.clear();
  }
  wake_.notify_all();
  // Waits for a task already running, so closures that captured this never outlive the object. The
  // destructor must therefore run on a thread other than the worker.
  worker_.join();
}

void MemoryNotificationCenter::post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    // Once stopping has begun, tasks are dropped silently and their callbacks never run.
    if (stopping_) return;
    (holding_ ? held_ : queue_).push_back(std::move(task));
  }
  wake_.notify_all();
}

void MemoryNotificationCenter::run_queue() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    // Stopping wins over work still in the queue.
    if (stopping_) return;
    auto task = std::move(queue_.front());
    queue_.pop_front();
    // Covers the time between taking a task off the queue and its end; with only the queue to look
    // at, drain would return while the last task is still running.
    running_task_ = true;
    lock.unlock();
    try {
      task();
    } catch (...) {
      // A completion's failure must not end the centre's queue.
    }
    task = nullptr;  // release captures outside the lock
    lock.lock();
    running_task_ = false;
    // A task that posted another leaves the queue non-empty, so drain keeps waiting for that one
    // too.
    if (queue_.empty()) idle_.notify_all();
  }
}

void MemoryNotificationCenter::request_authorization(unsigned options,
                                                     std::function<void(AuthorizationAnswer)> completion) {
  AuthorizationAnswer answer;
  {
    std::lock_guard lock(mutex_);
    last_options_ = options;
    // The answer is fixed at the time of the call; scripting another one later does not change a
    // completion already queued or held.
    answer = authorization_;
  }
  post([completion = std::move(completion), answer] {
    if (completion) completion(answer);
  });
}

void MemoryNotificationCenter::add(NotificationRequest request,
                                   std::function<void(std::optional<std::string>)> completion) {
  std::optional<std::string> error;
  {
    std::lock_guard lock(mutex_);
    // Copied, not consumed: each add fails until set_add_error clears the error. A failed add
    // leaves pending_ as it was.
    error = add_error_;
    if (!error) {
      // A request with the same identifier is replaced and goes to the end: adding a to [a, b]
      // gives [b, a].
      std::erase_if(pending_, [&](const NotificationRequest& r) { return r.identifier == request.identifier; });
      pending_.push_back(std::move(request));
    }
  }
  post([completion = std::move(completion), error] {
    if (completion) completion(error);
  });
}

void MemoryNotificationCenter::pending_requests(std::function<void(std::vector<NotificationRequest>)> completion) {
  // The list is taken when the completion runs, so a removal made while it is held is already
  // reflected in it.
  post([this, completion = std::move(completion)] {
    if (completion) completion(pending_snapshot());
  });
}

void MemoryNotificationCenter::remove_pending(const std::vector<std::string>& identifiers) {
  std::lock_guard lock(mutex_);
  erase_by_identifier(pending_, [](const NotificationRequest& r) { return r.identifier; }, identifiers);
}

void MemoryNotificationCenter::delivered_notifications(
    std::function<void(std::vector<DeliveredNotification>)> completion) {
  {
    std::lock_guard lock(mutex_);
    // Counted at the call, even when the completion is null or held back.
    ++delivered_queries_;
  }
  // The list is read when the completion runs, as the system reads it on its own queue.
  post([this, completion = std::move(completion)] {
    if (completion) completion(delivered_snapshot());
  });
}

void MemoryNotificationCenter::remove_delivered(const std::vector<std::string>& identifiers) {
  std::lock_guard lock(mutex_);
  erase_by_identifier(delivered_, [](const DeliveredNotification& d) { return d.request.identifier; },
                      identifiers);
}

void MemoryNotificationCenter::set_delegate(std::weak_ptr<NotificationCenterDelegate> delegate) {
  std::lock_guard lock(mutex_);
  delegate_ = std::move(delegate);
}

void MemoryNotificationCenter::set_authorization_answer(AuthorizationAnswer answer) {
  std::lock_guard lock(mutex_);
  authorization_ = std::move(answer);
}

unsigned MemoryNotificationCenter::last_authorization_options() const {
  std::lock_guard lock(mutex_);
  return last_options_;
}

void MemoryNotificationCenter::set_add_error(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  add_error_ = std::move(error);
}

void MemoryNotificationCenter::hold_completions() {
  std::lock_guard lock(mutex_);
  // Tasks already in queue_ still run; only those posted from now on are held.
  holding_ = true;
}

void MemoryNotificationCenter::release_completions() {
  {
    std::lock_guard lock(mutex_);
    holding_ = false;
    // Held tasks keep their order and go behind those already queued. Moving them under one lock
    // keeps a concurrent post from slipping in between.
    while (!held_.empty()) {
      queue_.push_back(std::move(held_.front()));
      held_.pop_front();
    }
  }
  wake_.notify_all();
}

void MemoryNotificationCenter::drain() {
  std::unique_lock lock(mutex_);
  // Must not be called from a callback: running_task_ is true there, so the wait could not end.
  idle_.wait(lock, [&] { return stopping_ || (queue_.empty() && !running_task_); });
}

void MemoryNotificationCenter::show(NotificationRequest request) {
  std::lock_guard lock(mutex_);
  std::erase_if(delivered_, [&](const DeliveredNotification& d) { return d.request.identifier == request.identifier; });
  delivered_.push_back({std::move(request), now_seconds()});
}

bool MemoryNotificationCenter::fire_pending(const std::string& identifier) {
  DeliveredNotification shown;
  std::shared_ptr<NotificationCenterDelegate> delegate;
  {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(pending_.begin(), pending_.end(),
                           [&](const NotificationRequest& r) { return r.identifier == identifier; });
    if (it == pending_.end()) return false;
    // Copied before the erase, which invalidates the iterator.
    shown = {*it, now_seconds()};
    pending_.erase(it);
    std::erase_if(delivered_, [&](const DeliveredNotification& d) { return d.request.identifier == identifier; });
    delivered_.push_back(shown);
    // The closure below owns this strong reference, so the delegate stays alive until its call has
    // run.
    delegate = delegate_.lock();
  }
  if (delegate) {
    post([this, delegate, shown] {
      // Called without the mutex, which is taken only to store the result. The options are thus
      // visible only after the queue has run this task; with no delegate, the earlier value stays.
      unsigned options = delegate->will_present(shown);
      std::lock_guard lock(mutex_);
      last_presentation_ = options;
    });
  }
  return true;
}

std::optional<unsigned> MemoryNotificationCenter::last_presentation_options() const {
  std::lock_guard lock(mutex_);
  return last_presentation_;
}

bool MemoryNotificationCenter::respond(const std::string& identifier, std::string action_identifier) {
  NotificationResponse response;
  std::shared_ptr<NotificationCenterDelegate> delegate;
  {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(delivered_.begin(), delivered_.end(),
                           [&](const DeliveredNotification& d) { return d.request.identifier == identifier; });
    if (it == delivered_.end()) return false;
    // The notification stays in delivered_ after a response; only remove_delivered or a
    // replacement takes it out.
    response = {*it, std::move(action_identifier)};
    delegate = delegate_.lock();
  }
  if (delegate) {
    post([delegate, response] { delegate->did_receive_response(response, [] {}); });
  }
  return true;
}

std::vector<NotificationRequest> MemoryNotificationCenter::pending_snapshot() const {
  std::lock_guard lock(mutex_);
  return pending_;
}

std::vector<DeliveredNotification> MemoryNotificationCenter::delivered_snapshot() const {
  std::lock_guard lock(mutex_);
  return delivered_;
}

int MemoryNotificationCenter::delivered_queries() const {
  std::lock_guard lock(mutex_);
  return delivered_queries_;
}

}  // namespace quarn::notifications
