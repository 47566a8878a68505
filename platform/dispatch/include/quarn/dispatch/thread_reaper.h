#pragma once
// Joins threads whose owner was destroyed from inside them: a thread cannot join itself, so it is
// handed here and finishes on its own; join_all at shutdown waits for every such thread, so none is
// ever detached.
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

namespace quarn::dispatch {

class ThreadReaper {
 public:
  ThreadReaper() = default;
  ~ThreadReaper();  // join_all()
  ThreadReaper(const ThreadReaper&) = delete;
  ThreadReaper& operator=(const ThreadReaper&) = delete;

  // The process's reaper; the program's shutdown calls join_all on it after stopping its threads.
  static ThreadReaper& process();

  // Takes the thread; called from that thread itself, or for a thread that ends without help.
  void adopt(std::thread thread);
  // Joins every adopted thread (those adopted meanwhile too). Skips the calling thread if it was
  // adopted, which stays held for a later call.
  void join_all();
  std::size_t held() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::thread> threads_;
};

}  // namespace quarn::dispatch
