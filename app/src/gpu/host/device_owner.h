#pragma once
// The one host-side shadow of the title's Direct3D device. The creation hook
// makes it; the title's creation body then walks its fixed sequence of states
// through the service hooks, each step proving its caller and writing only the
// guest bytes the native renderer needs. Afterwards every device hook checks
// owner thread, device and publication against it, and it keeps the fence
// bookkeeping shared by the own fence wait, the swap and frame completion.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

struct PPCContext;
namespace vantor::memory {
class Memory;
}

namespace gpu {

class Dispatcher;
class FailureChannel;

namespace host {
struct ReviewedValues;
}

// The outcome of the own fence wait.
struct FenceWait {
  bool ok = false;
  const char* result = "";  // "done", "skipped-13216", "waited"
  const char* path = "none";  // "none", "frame-end", "drain"
  std::uint32_t counter_before = 0, completed_before = 0, counter = 0, completed = 0;
  std::size_t pending_frame_ends = 0;
  std::string engine;  // the drain's answer
};

class DeviceOwner {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  explicit DeviceOwner(const host::ReviewedValues& reviewed);
  ~DeviceOwner();
  DeviceOwner(const DeviceOwner&) = delete;
  DeviceOwner& operator=(const DeviceOwner&) = delete;

  // --- creation sequence (owner thread) ---
  bool Enter(PPCContext& ctx, std::uint8_t* base);
  bool RingStep(PPCContext& ctx);
  bool WorkersStep(PPCContext& ctx);
  bool CacheStep(PPCContext& ctx);
  bool InitializerStep(PPCContext& ctx, Dispatcher* dispatcher);
  bool VideoStep(PPCContext& ctx);
  bool DefaultsStep(PPCContext& ctx);
  bool ExternalRecordStep(PPCContext& ctx);
  bool FlushStep(PPCContext& ctx);
  bool CallbacksStep(PPCContext& ctx);
  bool EdramStep(PPCContext& ctx);
  bool DirtyStep(PPCContext& ctx);
  bool Return(PPCContext& ctx);
  bool Checkpoint(PPCContext& ctx);

  // The device address while VdInitializeEngines may run (state 1, owner thread); else 0.
  std::uint32_t CreatingDevice() const;
  // True when the calling thread is the owner thread with the owner's memory.
  bool OwnerProof() const;

  // --- after creation ---
  bool NoteBinding(PPCContext& ctx, bool depth);
  bool NoteScissor(PPCContext& ctx);
  // The resource Lock runs the title's routine with the device lock redirected
  // away from the calling thread: EnterLock answers the remembered thread id
  // (0 when the lock was not the caller's), ExitLock puts it back.
  bool EnterLock(PPCContext& ctx, std::uint32_t& remembered);
  bool ExitLock(std::uint32_t remembered);
  // The own BlockOnFence for fence F; never waits without bound.
  FenceWait BlockOnFence(std::uint32_t fence);
  // The swap's half of a frame end: under the fence mutex, pushes the device
  // counter as a pending frame end and raises the counter by 2. False without
  // a writeback block, an unreadable counter or 8 frame ends outstanding.
  bool QueueOwnFrameEnd(std::uint32_t* fence_out);
  // The same with the frame's close posted under the fence mutex once the
  // counter and the completed fence were read (post answers whether it was
  // accepted); completed_out receives the completed fence.
  bool QueueOwnFrameEnd(std::uint32_t* fence_out, const std::function<bool(std::uint32_t fence)>& post,
                        std::uint32_t* completed_out);
  // Frame completion: 0 published, 1 refused (a failure is latched), 2 failed.
  int CompleteFrameEnd(std::uint32_t fence, FailureChannel* failures);

  void ReleaseServices();
  void RecordTotals();
  void AddOwnSubmission();
  // Counts one finished fence wait; answers the new count.
  std::uint64_t CountFenceWait();

  // --- guest access ---
  bool ReadDevice32(std::uint32_t offset, std::uint32_t& value) const;
  bool ReadGuest32(std::uint32_t address, std::uint32_t& value) const;
  bool WriteGuest32(std::uint32_t address, std::uint32_t value);
  bool WriteGuestBytes(std::uint32_t address, const void* bytes, std::uint32_t length);

  // --- facts ---
  int state() const { return state_; }
  std::uint32_t device() const { return device_; }
  std::uint32_t params() const { return params_; }
  std::uint32_t owner_thread() const { return owner_thread_; }
  std::uint32_t writeback() const { return writeback_; }
  std::uint32_t scratch() const { return scratch_; }
  bool published() const { return published_.load(std::memory_order_acquire); }
  // The first refusal reason, or null.
  const char* failure() const { return failure_.load(std::memory_order_acquire); }
  vantor::memory::Memory* memory() const { return memory_; }
  std::uint64_t generation() const;
  std::size_t pending_frame_ends() const;
  // Under the fence mutex: pending frame ends, frame publications, drain and
  // frame-end waits, as one JSON object.
  std::string FrameEndCounts() const;

  // Tests: the clock of the fence wait and direct state set-up.
  void SetClock(Clock clock) { clock_ = std::move(clock); }
  void SetDrain(std::function<bool(std::string&)> drain) { drain_ = std::move(drain); }
  void SetStopPending(std::function<bool()> pending) { stop_pending_ = std::move(pending); }
  void AdoptForTest(vantor::memory::Memory* memory, std::uint32_t device, std::uint32_t thread, int state,
                    std::uint32_t writeback);
  void PublishForTest() { published_.store(true, std::memory_order_release); }

 private:
  bool Fail(const char* reason);
  bool StepProof(PPCContext& ctx, int state, std::uint32_t lr, const char* reason);
  bool AllZero(std::initializer_list<std::uint32_t> offsets, const char* reason);
  bool AllocateBlock(std::uint32_t size, std::uint32_t pointer_offset, const char* reason, std::uint32_t& block);
  bool CheckRoot(std::uint32_t root, std::uint32_t& value, const char* unreadable, const char* present);

  const host::ReviewedValues& reviewed_;
  int state_ = 0;
  vantor::memory::Memory* memory_ = nullptr;
  std::uint32_t device_ = 0;
  std::uint32_t params_ = 0;
  std::uint32_t owner_ = 0;
  std::uint32_t owner_thread_ = 0;
  std::int32_t cpu_ = -1;
  std::atomic<const char*> failure_{nullptr};
  std::atomic<bool> published_{false};

  mutable std::mutex counters_mutex_;
  std::uint64_t target_bindings_ = 0, depth_bindings_ = 0, scissor_calls_ = 0, locks_ = 0, fence_waits_ = 0,
                own_submissions_ = 0;

  mutable std::mutex fence_mutex_;
  std::condition_variable fence_condition_;
  std::deque<std::uint32_t> pending_;
  std::uint64_t generation_ = 0;
  std::uint64_t drain_waits_ = 0, frame_end_waits_ = 0;
  bool stopping_ = false;
  std::uint32_t writeback_ = 0;
  std::uint32_t scratch_ = 0;

  bool frontend_attached_ = false;
  Dispatcher* dispatcher_ = nullptr;
  Clock clock_;
  std::function<bool(std::string&)> drain_;
  std::function<bool()> stop_pending_;

 public:
  struct Models;

 private:
  std::unique_ptr<Models> models_;
};

// The process-wide owner: published with a release store, read with acquire
// loads by every hook.
DeviceOwner* CurrentDeviceOwner();
void PublishDeviceOwner(DeviceOwner* owner);
// Makes and publishes the owner (the creation hook); the previous one, if any,
// stays owned by the process.
DeviceOwner* CreateDeviceOwner(const host::ReviewedValues& reviewed);
// The ordered close: clears the process-wide reference and destroys the owner
// the creation hook made; from then on every hook finds no owner.
void DestroyDeviceOwner();

// Fence distance rule: fence a is at or before b behind counter k.
inline bool AtOrBefore(std::uint32_t k, std::uint32_t a, std::uint32_t b) { return k - a >= k - b; }

// The once-computed diagnostics switch.
bool DiagnosticsOn();

}  // namespace gpu
