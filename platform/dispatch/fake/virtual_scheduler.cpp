/*
 * Runs queued work in virtual time from one agenda shared by all queues of a scheduler. Posting
 * files an entry under its due time and a sequence number; the pump methods take entries in that
 * order, move the clock up to each due time and run the work on the calling thread. Two locks
 * divide the job: one guards the clock and the entries and is released before work runs, so an
 * item may post more; the other is held while an item runs.
 */
#include "quarn/dispatch/virtual_scheduler.h"

#include <map>
#include <mutex>
#include <utility>

namespace quarn::dispatch {

class VirtualQueue;

struct VirtualScheduler::Agenda {
  using Key = std::pair<Duration, std::uint64_t>;  // due time, then submission order
  struct Entry {
    std::shared_ptr<VirtualQueue> queue;
    Work work;
  };

  mutable std::mutex mu;          // guards now, next_seq and entries
  std::recursive_mutex run_mu;    // one item at a time; recursive for sync() inside an item
  Duration now{0};
  std::uint64_t next_seq = 0;
  std::map<Key, Entry> entries;

  void post(Duration delay, std::shared_ptr<VirtualQueue> queue, Work work) {
    std::lock_guard lock(mu);
    // A negative delay counts as zero: at time 10, a delay of -3 gives due time 10, so nothing is
    // filed in the past.
    Duration due = now + (delay > Duration::zero() ? delay : Duration::zero());
    // The sequence number keeps keys unique, so items with the same due time do not replace each
    // other and keep their submission order.
    entries.emplace(Key{due, next_seq++}, Entry{std::move(queue), std::move(work)});
  }

  // Takes the earliest entry due at or before `limit` (of `only` when given), moving time up to its
  // due time.
  bool take(Duration limit, const VirtualQueue* only, Entry& out) {
    std::lock_guard lock(mu);
    for (auto it = entries.begin(); it != entries.end(); ++it) {
      // Entries are sorted by due time, so the first one past the limit ends the search.
      if (it->first.first > limit) return false;
      if (only && it->second.queue.get() != only) continue;
      // Time only moves forward; an entry that is already overdue runs without turning the clock
      // back.
      if (it->first.first > now) now = it->first.first;
      out = std::move(it->second);
      entries.erase(it);
      return true;
    }
    return false;
  }

  void run(Entry& entry);

  // Looks at the agenda afresh after each item, so new work within the limit runs in the same
  // pass. With a limit of 10 s, an item run at 3 s that posts a 5 s timer sees it run at 8 s,
  // while a 15 s timer, due at 18 s, stays. An item that keeps reposting itself without delay
  // would keep this loop going for ever.
  std::size_t run_due(Duration limit) {
    std::size_t ran = 0;
    Entry entry;
    while (take(limit, nullptr, entry)) {
      run(entry);
      ++ran;
    }
    return ran;
  }

  Duration current() const {
    std::lock_guard lock(mu);
    return now;
  }
};

class VirtualQueue final : public Queue, public std::enable_shared_from_this<VirtualQueue> {
 public:
  VirtualQueue(std::string label, std::shared_ptr<VirtualScheduler::Agenda> agenda)
      : label_(std::move(label)), agenda_(std::move(agenda)) {}

  std::string_view label() const override { return label_; }
  // The entry holds a shared reference to the queue, so a serial queue whose caller has let go of
  // it still runs its pending work.
  void async(Work work) override { agenda_->post(Duration::zero(), shared_from_this(), std::move(work)); }
  void async_after(Duration delay, Work work) override {
    agenda_->post(delay, shared_from_this(), std::move(work));
  }

  // Runs the work on the calling thread, holding the run lock throughout so that no item from
  // another thread slips in between the earlier items and this one. Timers of this queue that are
  // not yet due stay waiting. Called from an item of the same queue, it runs the work at once,
  // ahead of what is queued.
  void sync(Work work) override {
    std::lock_guard run(agenda_->run_mu);
    if (!is_current()) {
      // Items of this queue already due were submitted first: they run first.
      VirtualScheduler::Agenda::Entry entry;
      while (agenda_->take(agenda_->current(), this, entry)) agenda_->run(entry);
    }
    CurrentQueueScope scope(this);
    run_guarded(work, label_);
  }

  bool is_current() const override { return current_queue() == this; }

 private:
  std::string label_;
  std::shared_ptr<VirtualScheduler::Agenda> agenda_;
};

// Defined down here because it needs the complete queue type.
void VirtualScheduler::Agenda::run(Entry& entry) {
  std::lock_guard lock(run_mu);
  {
    CurrentQueueScope scope(entry.queue.get());
    run_guarded(entry.work, entry.queue->label());
  }
  // Releases the work and its captures before the next item is taken. This comes after the scope
  // above has ended, since that scope was given a raw pointer to the queue the entry may be the
  // last to hold.
  entry = Entry{};
}

VirtualScheduler::VirtualScheduler() : agenda_(std::make_shared<Agenda>()) {
  main_ = std::make_shared<VirtualQueue>("main", agenda_);
  user_initiated_ = std::make_shared<VirtualQueue>("user-initiated", agenda_);
}

std::shared_ptr<VirtualScheduler> VirtualScheduler::create() {
  // The constructor is private, so make_shared could not reach it.
  return std::shared_ptr<VirtualScheduler>(new VirtualScheduler());
}

VirtualScheduler::~VirtualScheduler() {
  // Entries hold their queues, and queues hold the agenda: break the cycle, dropping what never ran.
  std::map<Agenda::Key, Agenda::Entry> dropped;
  {
    std::lock_guard lock(agenda_->mu);
    // The entries are destroyed only after the lock is released; a captured object whose
    // destructor posts or reads the clock would otherwise lock the same mutex twice.
    dropped.swap(agenda_->entries);
  }
}

Duration VirtualScheduler::now() const { return agenda_->current(); }

QueuePtr VirtualScheduler::main_queue() { return main_; }
QueuePtr VirtualScheduler::user_initiated_queue() { return user_initiated_; }
QueuePtr VirtualScheduler::make_serial_queue(std::string label) {
  return std::make_shared<VirtualQueue>(std::move(label), agenda_);
}

std::size_t VirtualScheduler::run_until_idle() { return agenda_->run_due(agenda_->current()); }

std::size_t VirtualScheduler::advance(Duration delta) {
  if (delta < Duration::zero()) delta = Duration::zero();
  Duration target = agenda_->current() + delta;
  std::size_t ran = agenda_->run_due(target);
  std::lock_guard lock(agenda_->mu);
  // An item may itself have advanced the clock beyond this target, and it must not be set back.
  if (agenda_->now < target) agenda_->now = target;
  return ran;
}

std::size_t VirtualScheduler::advance_to_next() {
  auto due = next_due();
  if (!due) return 0;
  // With the clock at 3 s and the next item due at 15 s this advances by 12 s. An overdue item
  // gives a negative difference, which advance() treats as zero and still runs.
  return advance(*due - now());
}

std::size_t VirtualScheduler::pending() const {
  std::lock_guard lock(agenda_->mu);
  return agenda_->entries.size();
}

std::optional<Duration> VirtualScheduler::next_due() const {
  std::lock_guard lock(agenda_->mu);
  if (agenda_->entries.empty()) return std::nullopt;
  return agenda_->entries.begin()->first.first;
}

}  // namespace quarn::dispatch
