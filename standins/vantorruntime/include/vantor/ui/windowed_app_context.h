// The UI-thread context: the thread that constructs it is the UI thread; work
// reaches that thread through one first-in first-out queue.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vantor::ui {

class WindowedAppContext;

// The application the runner drives: name, positional options, Start and Teardown.
class WindowedApp {
 public:
  WindowedApp(WindowedAppContext& app_context, std::string_view name, std::string_view positional_usage = {});
  virtual ~WindowedApp();

  WindowedAppContext& app_context() const { return *app_context_; }
  const std::string& name() const { return name_; }
  const std::string& positional_usage() const { return positional_usage_; }
  const std::vector<std::string>& positional_options() const { return positional_options_; }
  std::map<std::string, std::string>& positional_values() { return positional_values_; }
  void SetPositionalValues(std::map<std::string, std::string> values) { positional_values_ = std::move(values); }

  virtual bool Start() = 0;
  virtual void Teardown() {}

 protected:
  void AddPositionalOption(std::string name) { positional_options_.push_back(std::move(name)); }

 private:
  WindowedAppContext* app_context_;
  std::string name_;
  std::string positional_usage_;
  std::vector<std::string> positional_options_;
  std::map<std::string, std::string> positional_values_;
};

class WindowedAppContext {
 public:
  WindowedAppContext(const WindowedAppContext&) = delete;
  WindowedAppContext& operator=(const WindowedAppContext&) = delete;
  virtual ~WindowedAppContext();

  bool IsInUIThread() const { return std::this_thread::get_id() == ui_thread_id_; }
  std::thread::id ui_thread_id() const { return ui_thread_id_; }

  // Queues the function for the UI thread; on the UI thread itself it runs at
  // once. False when the loop has ended and the function will never run.
  bool CallInUIThread(std::function<void()> function);
  // Always queues, also on the UI thread: the function runs after the current
  // event or queued function has finished.
  bool CallInUIThreadDeferred(std::function<void()> function);
  // Runs the function on the UI thread and waits for it (at once on the UI
  // thread). False when the loop ended before the function could run.
  bool CallInUIThreadSynchronous(std::function<void()> function);

  // Runs every queued function, in posting order, including those queued while
  // they run. With is_final no more functions are accepted afterwards and
  // synchronous callers still waiting are released.
  void ExecutePendingFunctionsFromUIThread(bool is_final = false);

  // Asks the message loop to end (on the UI thread).
  void QuitFromUIThread();
  bool HasQuitFromUIThread() const;
  // Asks for the quit from any thread.
  void RequestQuit() {
    CallInUIThreadDeferred([this] { QuitFromUIThread(); });
  }

 protected:
  WindowedAppContext();
  // Wakes the UI thread's loop so that it runs the queue soon.
  virtual void NotifyUILoopOfPendingFunctions() = 0;
  // Ends the platform's loop.
  virtual void PlatformQuitFromUIThread() = 0;

 private:
  struct Pending {
    std::function<void()> function;
    std::shared_ptr<bool> done;  // set for synchronous calls
  };
  bool Enqueue(Pending pending);

  std::thread::id ui_thread_id_;
  mutable std::mutex mutex_;
  std::condition_variable done_condition_;
  std::deque<Pending> pending_;
  bool finished_ = false;  // no more functions accepted
  bool has_quit_ = false;
};

// The SDL2 form: Initialize starts SDL's video and events; the loop waits for
// SDL events, dispatches them to the windows and runs the queue.
class SDLWindowedAppContext final : public WindowedAppContext {
 public:
  SDLWindowedAppContext();
  ~SDLWindowedAppContext() override;

  bool Initialize();
  bool initialized() const { return initialized_; }
  // Runs until QuitFromUIThread; returns the exit code (0).
  int RunMainMessageLoop();
  // Dispatches the SDL events waiting now and runs the queue once, without
  // blocking (tests and modal helpers).
  void PumpEvents();

  uint32_t user_event_type() const { return user_event_type_; }

 protected:
  void NotifyUILoopOfPendingFunctions() override;
  void PlatformQuitFromUIThread() override;

 private:
  void HandleEvent(const void* sdl_event);

  bool initialized_ = false;
  bool quit_requested_ = false;
  uint32_t user_event_type_ = 0;
};

}  // namespace vantor::ui
