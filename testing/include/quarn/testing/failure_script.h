#pragma once
// The scripted answers of a fake: per operation, a queue of outcomes that are used up one call at a
// time; an operation with nothing scripted behaves normally. Thread-safe.
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

namespace quarn::testing {

template <class Op, class Outcome>
class FailureScript {
 public:
  // The next `times` calls of op get outcome (times < 0: every call from now on).
  void script(Op op, Outcome outcome, int times = 1) {
    std::lock_guard lock(mu_);
    queues_[op].push_back({std::move(outcome), times});
  }
  void clear() {
    std::lock_guard lock(mu_);
    queues_.clear();
  }
  // The outcome scripted for this call of op, if any.
  std::optional<Outcome> take(Op op) {
    std::lock_guard lock(mu_);
    auto it = queues_.find(op);
    if (it == queues_.end() || it->second.empty()) return std::nullopt;
    auto& front = it->second.front();
    Outcome outcome = front.outcome;
    if (front.remaining > 0 && --front.remaining == 0) it->second.pop_front();
    return outcome;
  }

 private:
  struct Entry {
    Outcome outcome;
    int remaining;
  };
  std::mutex mu_;
  std::map<Op, std::deque<Entry>> queues_;
};

}  // namespace quarn::testing
