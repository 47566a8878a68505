/*
 * Holds the process-wide failure hook, behind a mutex, and each thread's current queue, which
 * needs no lock because it is thread-local. Queue implementations open a CurrentQueueScope around
 * an item and call run_guarded(), which turns exceptions into report_failure() calls.
 */
#include "quarn/dispatch/queue.h"

#include <cstdio>
#include <exception>
#include <mutex>

namespace quarn::dispatch {
namespace {

std::mutex g_hook_mu;
FailureHook g_hook;  // empty: standard error

thread_local const Queue* t_current_queue = nullptr;

}  // namespace

void set_failure_hook(FailureHook hook) {
  std::lock_guard lock(g_hook_mu);
  g_hook = std::move(hook);
}

void report_failure(const std::string& what) noexcept {
  try {
    FailureHook hook;
    {
      std::lock_guard lock(g_hook_mu);
      // Copied so that the hook runs unlocked and may itself call set_failure_hook() without
      // deadlock.
      hook = g_hook;
    }
    if (hook) {
      hook(what);
      return;
    }
    std::fprintf(stderr, "quarnhaven: %s\n", what.c_str());
  } catch (...) {
    // A throwing hook must not take the reporting thread down.
  }
}

void run_guarded(Work& work, std::string_view where) noexcept {
  try {
    // An empty Work is skipped without a report.
    if (work) work();
  } catch (const std::exception& e) {
    report_failure(std::string(where) + ": " + e.what());
  } catch (...) {
    report_failure(std::string(where) + ": unknown exception");
  }
}

// Scopes nest: opening one for B inside one for A makes B current, then A again when it closes.
CurrentQueueScope::CurrentQueueScope(const Queue* queue) : previous_(t_current_queue) { t_current_queue = queue; }
CurrentQueueScope::~CurrentQueueScope() { t_current_queue = previous_; }

const Queue* current_queue() { return t_current_queue; }

}  // namespace quarn::dispatch
