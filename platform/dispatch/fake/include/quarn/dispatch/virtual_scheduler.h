#pragma once
// A dispatcher in virtual time, for tests. Every queue it makes (main, user-initiated, serial) feeds
// one agenda; nothing runs until the test pumps it, on the test's thread. Items run in order of due
// time, then submission order, so timers of 3, 15, 30 or 120 seconds are tested without sleeping.
//
// Posting is thread-safe (a worker thread may post while the test pumps). Items run one at a time
// under the scheduler's run lock, so a queue's items never overlap, whichever queue they are on.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "quarn/dispatch/dispatcher.h"

namespace quarn::dispatch {

class VirtualScheduler final : public Dispatcher, public Clock, public std::enable_shared_from_this<VirtualScheduler> {
 public:
  static std::shared_ptr<VirtualScheduler> create();
  ~VirtualScheduler() override;

  // Clock
  Duration now() const override;

  // Dispatcher
  const Clock& clock() const override { return *this; }
  QueuePtr main_queue() override;
  QueuePtr user_initiated_queue() override;
  QueuePtr make_serial_queue(std::string label) override;

  // Runs every item due now (and items those post that are due now); time stands still. Returns the
  // number of items run.
  std::size_t run_until_idle();

  // Moves time forward by `delta`, running each item when its due time is reached (time reads the
  // item's due time while it runs), then items due at the end. Returns the number of items run.
  std::size_t advance(Duration delta);

  // Jumps to the earliest pending item's due time and runs what is due then; 0 when nothing waits.
  std::size_t advance_to_next();

  std::size_t pending() const;                // items waiting, due or not
  std::optional<Duration> next_due() const;   // due time of the earliest waiting item

  struct Agenda;

 private:
  VirtualScheduler();
  std::shared_ptr<Agenda> agenda_;
  QueuePtr main_;
  QueuePtr user_initiated_;
};

}  // namespace quarn::dispatch
