#include "vantor/ui/windowed_app_context.h"

#include <chrono>

namespace vantor::ui {

WindowedApp::WindowedApp(WindowedAppContext& app_context, std::string_view name, std::string_view positional_usage)
    : app_context_(&app_context), name_(name), positional_usage_(positional_usage) {}

WindowedApp::~WindowedApp() = default;

WindowedAppContext::WindowedAppContext() : ui_thread_id_(std::this_thread::get_id()) {}

WindowedAppContext::~WindowedAppContext() {
  // Release anyone still waiting for a synchronous call.
  std::lock_guard lock(mutex_);
  finished_ = true;
  pending_.clear();
  done_condition_.notify_all();
}

bool WindowedAppContext::Enqueue(Pending pending) {
  {
    std::lock_guard lock(mutex_);
    if (finished_) return false;
    pending_.push_back(std::move(pending));
  }
  NotifyUILoopOfPendingFunctions();
  return true;
}

bool WindowedAppContext::CallInUIThread(std::function<void()> function) {
  if (!function) return false;
  if (IsInUIThread()) {
    function();
    return true;
  }
  return Enqueue({std::move(function), nullptr});
}

bool WindowedAppContext::CallInUIThreadDeferred(std::function<void()> function) {
  if (!function) return false;
  return Enqueue({std::move(function), nullptr});
}

bool WindowedAppContext::CallInUIThreadSynchronous(std::function<void()> function) {
  if (!function) return false;
  if (IsInUIThread()) {
    function();
    return true;
  }
  auto done = std::make_shared<bool>(false);
  if (!Enqueue({std::move(function), done})) return false;
  std::unique_lock lock(mutex_);
  done_condition_.wait(lock, [&] { return *done || finished_; });
  return *done;
}

void WindowedAppContext::ExecutePendingFunctionsFromUIThread(bool is_final) {
  // Functions queued while these run usually run in the same turn; but once a
  // turn has run for a while the rest waits for the next one, so a drawer that
  // asks for a paint from every paint cannot starve the window's events.
  constexpr auto kTurnBudget = std::chrono::milliseconds(50);
  const auto turn_end = std::chrono::steady_clock::now() + kTurnBudget;
  for (;;) {
    Pending next;
    {
      std::lock_guard lock(mutex_);
      if (!is_final && !pending_.empty() && std::chrono::steady_clock::now() >= turn_end) {
        NotifyUILoopOfPendingFunctions();
        return;
      }
      if (pending_.empty()) {
        if (is_final) {
          finished_ = true;
          done_condition_.notify_all();
        }
        return;
      }
      next = std::move(pending_.front());
      pending_.pop_front();
    }
    next.function();
    if (next.done) {
      std::lock_guard lock(mutex_);
      *next.done = true;
      done_condition_.notify_all();
    }
  }
}

void WindowedAppContext::QuitFromUIThread() {
  {
    std::lock_guard lock(mutex_);
    has_quit_ = true;
  }
  PlatformQuitFromUIThread();
}

bool WindowedAppContext::HasQuitFromUIThread() const {
  std::lock_guard lock(mutex_);
  return has_quit_;
}

}  // namespace vantor::ui
