#pragma once
// Holds threads whose owner was destroyed from inside them: a thread cannot join itself, so it is
// handed here and finishes on its own. A reaper with an owner joins what it holds when join_all is
// called or when it goes away. The process's reaper is never destroyed and nothing joins it at exit:
// a thread it holds may still sit in a wait that never ends (a prompt nobody answers), and quitting
// must not hang on it; such threads end with the process.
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

  // The process's reaper (see above: held threads are not joined at exit).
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
