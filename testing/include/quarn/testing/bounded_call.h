#pragma once
// A call that must not block on a FIFO planted where a file should be, run with a bounded wait so that
// a fault fails the test instead of hanging the suite.
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace quarn::testing {

// Runs `call` on a thread of its own and answers whether it returned within `limit`. When it did not,
// each FIFO of `fifos` still standing is opened for reading and writing, given a byte and closed
// (again every 100 ms): that frees an open, a read or a write it held, so the thread can be joined.
// SIGPIPE is ignored from then on, as the program does, so a write freed that way fails with EPIPE.
inline bool returns_within(const std::function<void()>& call, std::chrono::milliseconds limit,
                           const std::vector<std::filesystem::path>& fifos) {
  std::signal(SIGPIPE, SIG_IGN);
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::thread runner([&] {
    call();
    std::lock_guard lock(mu);
    done = true;
    cv.notify_all();
  });
  bool in_time;
  {
    std::unique_lock lock(mu);
    in_time = cv.wait_for(lock, limit, [&] { return done; });
  }
  for (;;) {
    {
      std::unique_lock lock(mu);
      if (done) break;
    }
    for (const auto& fifo : fifos) {
      const int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) continue;
      (void)!::write(fd, "x", 1);
      ::close(fd);
    }
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::milliseconds(100), [&] { return done; });
  }
  runner.join();
  return in_time;
}

}  // namespace quarn::testing
