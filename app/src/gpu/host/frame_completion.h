#pragma once
// The frame-completion thread, "NativeOwnFrameCompletionCPU2". The swap queues
// one frame end per swap with the frame's fence and the event the engine
// signals when the frame's work has completed; the thread takes them strictly
// in order, waits for each frame's work and publishes its fence into the
// title's write-back word through the device owner, which wakes the title's
// fence waits. After a posted engine failure it refuses once, with evidence,
// and publishes nothing more.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vantor::thread {
class Event;
}

namespace gpu::host {
struct FramePresent;
}

namespace gpu::host::frame_completion {

struct SyncItem {};

// Posts a staged frame's present on the engine; false when the post failed.
using FramePoster = std::function<bool(const std::shared_ptr<FramePresent>& frame)>;

// The parts the thread needs from the rest of the renderer; tests inject them.
struct Environment {
  // Publishes one fence: 0 published, 1 refused (failure latched), 2 failed.
  std::function<int(std::uint32_t fence)> publish;
  // Posts the present of a frame end that carries a staged frame.
  FramePoster present;
  // Whether a posted engine operation failed, and its text.
  std::function<bool(std::string& text)> posted_failure;
  // Starts the thread body; false when no thread can be started. The body
  // answers the thread's result.
  std::function<bool(std::function<int()> body, std::uint32_t& guest_thread)> start_thread;
  // Waits for the thread to end; answers the wait result (0 ended).
  std::function<int(std::uint32_t timeout_ms)> join_thread;
  // Ends the process (stop in order): reason, fence/detail, code.
  std::function<void(const char* reason, std::uint32_t address, std::uint32_t value, int code)> stop;
};

// Starts once. The default environment runs the body on a runtime host thread
// pinned to guest processor 2 and publishes through the device owner.
bool Start(std::uint32_t device, std::uint32_t unused, std::string& report);
bool Start(std::uint32_t device, Environment environment, std::string& report);
// `frame`: a staged frame whose present the thread posts before publishing the
// fence; the swap posts its present itself and queues none.
bool QueueFrameEnd(std::uint32_t fence, std::shared_ptr<vantor::thread::Event> completion,
                   std::vector<SyncItem> sync, std::uint64_t swap, std::shared_ptr<FramePresent> frame = {});
// The presentation hands the default environment its present poster when it attaches.
void SetFramePoster(FramePoster poster);
void Close();
bool Closing();
bool Started();
bool Join(std::uint32_t timeout_ms, std::string& report);
void Stats(std::string& out);
void Dump(std::string& out);

// Tests: back to not started (only once the thread has ended).
void ResetForTest();

}  // namespace gpu::host::frame_completion
