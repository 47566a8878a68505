#pragma once
// The dispatch stand-in's main queue on the framework's event loop. A program creates the port before
// its App (the dispatcher, and so the port, goes into the services the plugins are built with) and
// attaches the App once it is built.
//
// Contract: post() may be called from any thread, before or after attach(). Items posted before
// attach() wait in the port and are handed to the loop, in order, when it attaches; items posted
// after come behind them. Once the App's loop has ended (or the App is gone), post() drops the item:
// it is destroyed unrun, on the posting thread, outside the port's lock. is_main_thread() is false
// until attach(). An item that throws is caught and reported by the dispatch failure hook.
#include <deque>
#include <memory>
#include <mutex>

#include "quarn/dispatch/main_loop.h"
#include "quarn/fw/app.h"

namespace quarn::fw {

class MainLoopPort final : public dispatch::MainLoop {
 public:
  MainLoopPort() = default;
  MainLoopPort(const MainLoopPort&) = delete;
  MainLoopPort& operator=(const MainLoopPort&) = delete;

  // Binds the port to `app`'s main loop and forwards the waiting items. The port holds the App's core
  // weakly, so a dispatcher kept in the App's managed state does not keep the App alive. A second
  // attach is ignored (false).
  bool attach(const App& app);

  void post(dispatch::Work work) override;
  bool is_main_thread() const override;

  // Items still waiting for attach() (for tests and diagnostics).
  std::size_t waiting() const;

 private:
  mutable std::mutex mu_;
  bool attached_ = false;
  std::weak_ptr<detail::AppCore> core_;
  std::deque<dispatch::Work> waiting_;
};

}  // namespace quarn::fw
