#pragma once
// The only road to a gpu::Engine. Every backend operation runs on one thread,
// "Native Engine Owner", in the order it was handed over; callers wait for a
// result (Run) or hand an operation over and go on (Post), and a failing posted
// operation is latched in the failure channel with its place in the stream.
// With deferred translation, "Native Translation" consumes one first-in
// first-out stage queue, so draws and everything that must keep its place
// relative to them reach the owner thread as one stream. Draw requests travel
// in batches of up to 32.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "gpu/d3d12/backend.h"

namespace gpu {

class Engine;
class FailureChannel;
struct DrawRequest;

// An operation on the engine; fills its report (one JSON object) and answers
// a success flag.
using EngineOperation = std::function<bool(Engine&, std::string&)>;

// A task of the stage queue, run on the translation thread.
class StageTask {
 public:
  virtual ~StageTask() = default;
  virtual void Run() = 0;
  // True when the task is dropped unrun once a TranslationStopped was caught.
  virtual bool DiscardAfterStop() const = 0;
};

// Thrown by work on the translation thread, after it filed a stop request, to
// end its task.
struct TranslationStopped {};

class Dispatcher {
 public:
  Dispatcher(bool dedicated_owner, bool deferred_translation);
  // Shuts down; ends the process with 88 when the engine cannot be released.
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  bool Initialize(std::string& report, const RenderMode& mode);
  bool Shutdown(std::string& report);
  bool Run(EngineOperation operation, std::string& report);
  bool Post(EngineOperation operation);
  bool Drain(std::string& report);
  bool PostedFailure(std::string& text);
  std::shared_ptr<FailureChannel> Failures();
  bool AttachFrontend(std::uint64_t session, std::string& report);
  bool AdvanceFrontend(std::uint64_t session, std::string& report);
  bool ReleaseFrontend(std::uint64_t session, std::string& report);
  std::string DeviceName();
  std::uint8_t Api();
  // Runs the callable with the engine on the calling thread, beside the owner
  // thread; false at once while a lifecycle step runs or without an engine.
  bool TryWithEngine(const std::function<void(Engine&)>& callable);

  // The pipeline compiler pool: runs jobs 0 to job_count - 1 on thread_count
  // "Native Pipeline Compiler" threads that call the engine beside the owner
  // thread; threads beyond the first two work only while the title loads.
  // The completion runs once, on the last thread to leave, with whether the
  // pool was stopped. At most once per dispatcher; Shutdown stops and joins it.
  using PoolJob = std::function<void(std::uint64_t index, Engine& engine)>;
  using PoolCompletion = std::function<void(bool stopped)>;
  bool StartPool(std::uint64_t job_count, std::uint32_t thread_count, PoolJob job, PoolCompletion completion);

  // Draw batching. A refused request stays with the caller on the direct route.
  bool PostDraw(DrawRequest&& request);
  void DrawStats(std::string& out);

  // The translation thread.
  bool DeferredTranslation() const;
  bool OnTranslationThread() const;
  bool Enqueue(std::unique_ptr<StageTask> task);
  void PostWork(std::function<void()> work);
  void StageStats(std::string& out);
  std::uint64_t TakeStageMax();

  struct State;

 private:
  bool Frontend(int kind, std::uint64_t session, std::string& report);
  std::shared_ptr<State> state_;
};

}  // namespace gpu
