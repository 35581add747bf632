/*
 * Takes over the title's device creation one guest call at a time, then keeps the fence words and
 * lock word of the finished device. Creation is a strict chain: Enter moves state_ from 0 to 1,
 * and the steps, Return and Checkpoint advance it by one each up to 14, checking thread, call site
 * and arguments and recording the first failure. After Checkpoint, the bindings, locks and fences
 * work on the published device from other threads. Fence state sits under fence_mutex_, the call
 * totals under counters_mutex_. Fences are numbers counted in twos: QueueOwnFrameEnd issues them,
 * CompleteFrameEnd publishes them and BlockOnFence waits on them.
 */
#include "gpu/host/device_owner.h"

#include <fmt/format.h>

#include <cstring>
#include <vector>

#include "gpu/host/device_models.h"
#include "gpu/host/dispatcher.h"
#include "gpu/host/engine.h"
#include "gpu/host/engine_init.h"
#include "gpu/host/failure_channel.h"
#include "gpu/host/guest_reads.h"
#include "gpu/host/journal.h"
#include "gpu/host/json_text.h"
#include "gpu/host/measurement.h"
#include "gpu/host/renderer_selection.h"
#include "gpu/host/reviewed_values.h"
#include "gpu/host/stop.h"
#include "gpu/title_constants.h"
#include "vantor/byte_order.h"
#include "vantor/memory.h"
#include "vantor/ppc_context.h"
#include "vantor/system/guest_records.h"
#include "vantor/system/xthread.h"
#include "vantor/thread_state.h"

namespace gpu {
namespace {

namespace t = gpu::title;

// QueueOwnFrameEnd refuses a ninth frame end while eight are still waiting for CompleteFrameEnd.
constexpr std::size_t kMaxPendingFrameEnds = 8;
// The limit is on time without progress: BlockOnFence starts it afresh whenever a frame end
// completes, so a wait can last longer than this in total.
constexpr auto kFenceDeadline = std::chrono::seconds(60);
// The longest sleep between two looks at the fence words and the stop flags, so a stop that
// notifies nobody is still noticed within about this time.
constexpr auto kFenceSlice = std::chrono::milliseconds(5);

std::atomic<DeviceOwner*> current_owner{nullptr};

std::uint32_t Lr(const PPCContext& ctx) { return static_cast<std::uint32_t>(ctx.lr); }

// Answers 0 on a thread that has no guest thread state.
std::uint32_t GuestThreadId() {
  const auto* state = vantor::runtime::ThreadState::Get();
  return state != nullptr ? state->thread_id() : 0;
}

}  // namespace

bool DiagnosticsOn() { return DiagnosticsRequested(); }

DeviceOwner* CurrentDeviceOwner() { return current_owner.load(std::memory_order_acquire); }
void PublishDeviceOwner(DeviceOwner* owner) { current_owner.store(owner, std::memory_order_release); }

namespace {
// The static is built on the first call, which CreateDeviceOwner makes only after it has touched
// the dispatcher. Static objects are destroyed in reverse order, hence the order there.
std::unique_ptr<DeviceOwner>& Holder() {
  static std::unique_ptr<DeviceOwner> holder;
  return holder;
}
}  // namespace

DeviceOwner* CreateDeviceOwner(const host::ReviewedValues& reviewed) {
  // The owner lives until the process ends or the ordered close destroys it:
  // hooks read it without a lock. The published dispatcher is made first so
  // that it outlives the owner, whose destruction hands the engine frontend back.
  (void)host::PublishedDispatcher();
  // Publishing has to follow this assignment: if an earlier owner is replaced here, its destructor
  // publishes null and would wipe out a pointer published before it.
  Holder() = std::make_unique<DeviceOwner>(reviewed);
  PublishDeviceOwner(Holder().get());
  return Holder().get();
}

// The pointer is withdrawn before the object is destroyed, so a hook that loads it from then on
// gets null. A hook that already holds the pointer is not waited for.
void DestroyDeviceOwner() {
  PublishDeviceOwner(nullptr);
  Holder().reset();
}

DeviceOwner::DeviceOwner(const host::ReviewedValues& reviewed)
    : reviewed_(reviewed), clock_([] { return std::chrono::steady_clock::now(); }), models_(NewModels()) {}

// The frontend is handed back only if the dispatcher remembered from InitializerStep is still the
// active one; otherwise the pointer is not followed. After ReleaseServices the attached flag is
// already false and nothing is released twice.
DeviceOwner::~DeviceOwner() {
  // At process exit without an ordered close: the frontend goes back to the
  // engine so the dispatcher can release it. Guest memory is left alone; the
  // runtime may be gone already.
  if (frontend_attached_ && dispatcher_ != nullptr && dispatcher_ == host::ActiveDispatcher()) {
    std::string release;
    dispatcher_->ReleaseFrontend(1, release);
  }
  PublishDeviceOwner(nullptr);
}

// Keeps the first reason only: the exchange succeeds while failure_ is null, so a step may call
// Fail again after a helper has failed without hiding the cause. The pointer itself is stored, not
// the text, so pass string literals. The result is false so that callers can return it directly.
bool DeviceOwner::Fail(const char* reason) {
  const char* expected = nullptr;
  failure_.compare_exchange_strong(expected, reason, std::memory_order_acq_rel);
  return false;
}

// True only on the guest thread that ran Enter and with the same guest memory. Before Enter,
// memory_ is null and the proof fails.
bool DeviceOwner::OwnerProof() const {
  const auto* state = vantor::runtime::ThreadState::Get();
  return state != nullptr && state->thread_id() == owner_thread_ && state->memory() == memory_ && memory_ != nullptr;
}

// The common gate of the creation steps: right thread, right place in the chain, a return address
// equal to the expected call site, and the device in r3. ExternalRecordStep cannot use it, because
// its r3 must be 0.
bool DeviceOwner::StepProof(PPCContext& ctx, int state, std::uint32_t lr, const char* reason) {
  if (!OwnerProof() || state_ != state || Lr(ctx) != lr || ctx.r3.u32 != device_) return Fail(reason);
  return true;
}

// Gives the device only between Enter and RingStep, and only to the creating thread; in any other
// case the answer is 0.
std::uint32_t DeviceOwner::CreatingDevice() const { return state_ == 1 && OwnerProof() ? device_ : 0; }

// Guest words are big-endian, hence the swap. On failure value keeps what the caller put in it.
bool DeviceOwner::ReadGuest32(std::uint32_t address, std::uint32_t& value) const {
  std::uint32_t raw = 0;
  if (!host::ReadGuestMemory(memory_, address, &raw, 4)) return false;
  value = vantor::byte_swap(raw);
  return true;
}

bool DeviceOwner::ReadDevice32(std::uint32_t offset, std::uint32_t& value) const {
  return ReadGuest32(device_ + offset, value);
}

// Writes guest memory only when the whole range is committed and both readable and writable, then
// compares the bytes to prove that the store took. The sum is made in 64 bits so it cannot wrap,
// and a range ending at the very top of the address space is refused: 0xFFFFFFFC with length 4
// gives exactly 2^32 and fails.
bool DeviceOwner::WriteGuestBytes(std::uint32_t address, const void* bytes, std::uint32_t length) {
  if (memory_ == nullptr || address == 0 || length == 0 || std::uint64_t{address} + length >= (1ull << 32)) {
    return false;
  }
  vantor::memory::BaseHeap* heap = memory_->LookupHeap(address);
  if (heap == nullptr) return false;
  const std::uint32_t access = heap->QueryCommittedRangeAccess(address, address + length - 1);
  if ((access & vantor::memory::kRangeAccessRead) == 0 || (access & vantor::memory::kRangeAccessWrite) == 0) {
    return false;
  }
  std::uint8_t* host = memory_->virtual_membase() + address + heap->host_address_offset();
  std::memcpy(host, bytes, length);
  return std::memcmp(host, bytes, length) == 0;
}

bool DeviceOwner::WriteGuest32(std::uint32_t address, std::uint32_t value) {
  // The same upper limit as in WriteGuestBytes: 0xFFFFFFFB plus 4 is 0xFFFFFFFF and passes, one
  // address higher does not.
  if (address == 0 || address > 0xFFFFFFFBu) return false;
  const std::uint32_t raw = vantor::byte_swap(value);
  return WriteGuestBytes(address, &raw, 4);
}

std::uint64_t DeviceOwner::generation() const {
  std::lock_guard lock(fence_mutex_);
  return generation_;
}

std::size_t DeviceOwner::pending_frame_ends() const {
  std::lock_guard lock(fence_mutex_);
  return pending_.size();
}

// Puts the owner into a chosen state without Enter and its proofs. It sets writeback_ without
// fence_mutex_, so call it before another thread uses the owner.
void DeviceOwner::AdoptForTest(vantor::memory::Memory* memory, std::uint32_t device, std::uint32_t thread, int state,
                               std::uint32_t writeback) {
  memory_ = memory;
  device_ = device;
  owner_thread_ = thread;
  state_ = state;
  writeback_ = writeback;
}

// --- creation sequence -------------------------------------------------------------

bool DeviceOwner::Enter(PPCContext& ctx, std::uint8_t* base) {
  constexpr const char* kSignature = "ECE8-entry-signature";
  // Proves that this is the expected creation call before anything is stored: a guest thread whose
  // own context and memory base were passed in, the known return address, a nonzero device aligned
  // to 128 bytes and a nonzero parameter block.
  auto* thread = vantor::system::XThread::GetCurrentThread();
  auto* state = vantor::runtime::ThreadState::Get();
  if (thread == nullptr || state == nullptr || state_ != 0 || state->context() != &ctx ||
      state->memory() == nullptr || base != state->memory()->virtual_membase() || Lr(ctx) != reviewed_.creation_lr ||
      ctx.r3.u32 == 0 || (ctx.r3.u32 & 127u) != 0 || ctx.r4.u32 == 0) {
    return Fail(kSignature);
  }
  // These members are set before the remaining checks because ReadDevice32 needs memory_ and
  // device_. If a later check fails, state_ stays 0 and no step can follow.
  memory_ = state->memory();
  device_ = ctx.r3.u32;
  params_ = ctx.r4.u32;
  owner_thread_ = state->thread_id();
  cpu_ = thread->active_cpu();

  constexpr const char* kOwned = "ECE8-device-not-owned-virtual-rw";
  vantor::memory::BaseHeap* heap = memory_->LookupHeap(device_);
  vantor::memory::HeapAllocationInfo info;
  // The region that holds the device must be committed, have both low protection bits set and
  // reach at least to the end of the device record. Both ends are computed in 64 bits so a high
  // address cannot wrap and pass.
  if (heap == nullptr || heap->heap_type() != vantor::memory::HeapType::kGuestVirtual ||
      !heap->QueryRegionInfo(device_, &info) || (info.state & vantor::memory::kMemoryStateCommitted) == 0 ||
      (info.protect & 3u) != 3u || std::uint64_t{info.base_address} + info.region_size < std::uint64_t{device_} + t::kDeviceRecordSize) {
    return Fail(kOwned);
  }

  // The record must be as the wrapper leaves it: the expected flags, one reference, and no command
  // buffer yet, so cursor and limit are both zero.
  std::uint32_t flags = 0, refcount = 0, cursor = 1, limit = 1;
  if (!ReadDevice32(t::kDeviceFlags, flags) || flags != reviewed_.device_flags ||
      !ReadDevice32(t::kReferenceCount, refcount) || refcount != 1 || !ReadDevice32(t::kCommandCursor, cursor) ||
      cursor != 0 || !ReadDevice32(t::kCommandLimit, limit) || limit != 0) {
    return Fail("ECE8-wrapper-state-variant");
  }
  state_ = 1;
  host::RecordJournal("native-d3d-device-enter",
                      fmt::format(R"("device":{},"params":{},"lr":{},"guest_thread":{},"cpu":{},"flags22280":{},)"
                                  R"("refcount60":1,"original_body":true)",
                                  device_, params_, Lr(ctx), owner_thread_, cpu_, flags));
  return true;
}

// An unreadable word counts as a failure just like a nonzero one, and the check stops at the first
// of either.
bool DeviceOwner::AllZero(std::initializer_list<std::uint32_t> offsets, const char* reason) {
  for (const std::uint32_t offset : offsets) {
    std::uint32_t value = 1;
    if (!ReadDevice32(offset, value) || value != 0) return Fail(reason);
  }
  return true;
}

bool DeviceOwner::AllocateBlock(std::uint32_t size, std::uint32_t pointer_offset, const char* reason,
                                std::uint32_t& block) {
  // The block is zeroed before its address goes into the device record, so guest code that follows
  // the pointer finds zeros, not leftovers of the heap.
  block = memory_->SystemHeapAlloc(size, 32, 1);
  if (block == 0) return Fail(reason);
  std::vector<std::uint8_t> zeros(size, 0);
  if (!WriteGuestBytes(block, zeros.data(), size) || !WriteGuest32(device_ + pointer_offset, block)) {
    return Fail(reason);
  }
  return true;
}

bool DeviceOwner::RingStep(PPCContext& ctx) {
  // The step stands in for the ring setup: it needs untouched fields, gives the device its fence
  // words and leaves it without a ring. The second argument must point 72 bytes into the parameter
  // block given to Enter.
  if (!StepProof(ctx, 1, reviewed_.ring_lr, "FA80-context") || ctx.r4.u32 != params_ + 72) return Fail("FA80-context");
  if (!AllZero({t::kCommandCursor, t::kColdRingWord, t::kCommandLimit, t::kWritebackPointer, t::kScratchPointer,
                t::kFenceCounter, t::kColdRingWordB, t::kColdRingWordC},
               "FA80-cold-field-nonzero")) {
    return false;
  }
  // FlushStep later demands this exact cursor value. The counter holds the next fence to issue;
  // with 3 here and 1 as the completed value below, the last issued fence is 3 - 2 = 1, so nothing
  // is outstanding.
  if (!WriteGuest32(device_ + t::kCommandCursor, 0x80000000u) || !WriteGuest32(device_ + t::kFenceCounter, 3)) {
    return Fail("FA80-cursor-or-counter-store");
  }
  std::uint32_t writeback = 0, scratch = 0;
  if (!AllocateBlock(96, t::kWritebackPointer, "FA80-writeback-block", writeback)) return false;
  if (!WriteGuest32(writeback, 1)) return Fail("FA80-writeback-block");
  {
    // The fence methods test writeback_ under this mutex and treat 0 as not ready, so it is set
    // only once the block holds its first completed value.
    std::lock_guard lock(fence_mutex_);
    writeback_ = writeback;
  }
  if (!AllocateBlock(32, t::kScratchPointer, "FA80-scratch-block", scratch)) return false;
  scratch_ = scratch;
  // This is the status the guest caller sees. The full 64 bits are written so no upper half of the
  // old device argument remains.
  ctx.r3.u64 = 0;
  state_ = 2;
  host::RecordJournal("native-d3d-device-ring-omitted",
                      fmt::format(R"("device":{},"cursor48":2147483648,"limit56":0,"writeback10896":{},"completed":1,)"
                                  R"("counter10908":3,"scratch10900":{},"ring":false,"inline_writers_reach":"guarded-F608",)"
                                  R"("status":0)",
                                  device_, writeback, scratch));
  return true;
}

bool DeviceOwner::WorkersStep(PPCContext& ctx) {
  // No Fail is needed here: whichever of the two checks fails has recorded the reason already. The
  // block pointer must still be zero, since the step reports success without creating the workers.
  if (!StepProof(ctx, 2, reviewed_.workers_lr, "480D0-context") || !AllZero({t::kWorkerBlock}, "480D0-context")) {
    return false;
  }
  ctx.r3.u64 = 1;
  state_ = 3;
  host::RecordJournal("native-d3d-device-workers-omitted",
                      fmt::format(R"("device":{},"block11796":0,"threads_created":0,"status":1)", device_));
  return true;
}

bool DeviceOwner::CacheStep(PPCContext& ctx) {
  if (!StepProof(ctx, 3, reviewed_.cache_lr, "31428-context") || !AllZero({t::kCacheBlock}, "31428-context")) {
    return false;
  }
  ctx.r3.u64 = 1;
  state_ = 4;
  host::RecordJournal("native-d3d-device-cache-omitted",
                      fmt::format(R"("device":{},"cache13764":0,"status":1)", device_));
  return true;
}

bool DeviceOwner::InitializerStep(PPCContext& ctx, Dispatcher* dispatcher) {
  if (!StepProof(ctx, 4, reviewed_.initializer_lr, "483D0-context") || dispatcher == nullptr) {
    return Fail("483D0-context");
  }
  std::uint32_t a = 0, b = 0;
  if (!ReadDevice32(t::kCallerSentinelA, a) || !ReadDevice32(t::kCallerSentinelB, b) || a != reviewed_.sentinel ||
      b != reviewed_.sentinel) {
    return Fail("483D0-caller-sentinels");
  }
  // The replaced routine returns nothing, so the guest registers must come out unchanged; the copy
  // is compared with the context after the commit.
  const PPCContext snapshot = ctx;
  if (!InitializerCapture(*this, *models_)) return Fail("483D0-capture");
  // Both members are set before the attach is tried, so that even after a failed attach
  // ReleaseServices or the destructor asks the dispatcher to release the frontend.
  dispatcher_ = dispatcher;
  frontend_attached_ = true;
  std::string frontend;
  if (!dispatcher->AttachFrontend(1, frontend)) return Fail("483D0-frontend");
  std::string advance;
  // The order is capture, attach, commit, advance: the device words are written only once the
  // frontend is attached, and the frontend advances only if that commit succeeded.
  if (!InitializerCommit(*this, *models_) || !dispatcher->AdvanceFrontend(1, advance) ||
      std::memcmp(&snapshot, &ctx, sizeof(PPCContext)) != 0) {
    return Fail("483D0-commit");
  }
  state_ = 5;
  host::RecordJournal("native-d3d-device-initializer",
                      fmt::format(R"("device":{},"cpu_words":70,"frontend":{},"void_abi":true,"serialization":false)",
                                  device_, host::JsonValueOrString(frontend)));
  return true;
}

bool DeviceOwner::VideoStep(PPCContext& ctx) {
  if (!StepProof(ctx, 5, reviewed_.video_lr, "3E8F0-context") || ctx.r4.u32 != params_) return Fail("3E8F0-context");
  std::array<std::uint32_t, 3> slots{};
  const char* reason = RunVideoModel(*this, *models_, ctx, slots);
  if (reason != nullptr) return Fail(reason);
  state_ = 6;
  host::RecordJournal("native-d3d-device-video",
                      fmt::format(R"("device":{},"cpu_bytes":1740,"flags10942":20,"slots":[{},{},{}],"status":1,)"
                                  R"("resource_creation":false,"serialization":false)",
                                  device_, slots[0], slots[1], slots[2]));
  return true;
}

bool DeviceOwner::DefaultsStep(PPCContext& ctx) {
  // A stack pointer above 84 ensures that r1 - 84 neither wraps nor becomes zero.
  if (!StepProof(ctx, 6, reviewed_.defaults_lr, "E610-context") || ctx.r1.u32 <= 84) return Fail("E610-context");
  int helper = 0;
  std::uint8_t inherited = 0;
  const char* reason = RunDefaultsModel(*this, *models_, reviewed_, ctx, helper, inherited);
  if (reason != nullptr) return Fail(reason);
  state_ = 7;
  // The byte count follows the helper flag: 2040 with flag 0, and one more word, 2044, with flag
  // 1.
  host::RecordJournal("native-d3d-device-defaults",
                      fmt::format(R"("device":{},"cpu_bytes":{},"helper31DD8":{},"inherited_stack_byte":{},"void_abi":true)",
                                  device_, 2040 + 4 * helper, helper, inherited));
  return true;
}

// Follows two levels: root holds a pointer, and the word it points to must be zero, meaning no
// callback is installed. A null pointer passes as well. The pointer is handed back in value for
// the journal.
bool DeviceOwner::CheckRoot(std::uint32_t root, std::uint32_t& value, const char* unreadable, const char* present) {
  if (!ReadGuest32(root, value)) return Fail(unreadable);
  if (value != 0) {
    std::uint32_t pointed = 1;
    if (!ReadGuest32(value, pointed)) return Fail(unreadable);
    if (pointed != 0) return Fail(present);
  }
  return true;
}

bool DeviceOwner::ExternalRecordStep(PPCContext& ctx) {
  // Here r3 must be 0 and r4 negative as a signed number, that is 0x80000000 or above. The record
  // behind the root must be absent or zero, as the step passes over it without handling one.
  if (!OwnerProof() || state_ != 7 || Lr(ctx) != reviewed_.external_lr || ctx.r3.u32 != 0 ||
      static_cast<std::int32_t>(ctx.r4.u32) >= 0) {
    return Fail("DDB0-context");
  }
  std::uint32_t root = 0;
  if (!ReadGuest32(t::kCallbackRootB, root)) return Fail("DDB0-context");
  if (root != 0) {
    std::uint32_t record = 1;
    if (!ReadGuest32(root, record)) return Fail("DDB0-external-root");
    if (record != 0) return Fail("DDB0-external-record-present");
  }
  state_ = 8;
  host::RecordJournal("native-d3d-device-ddb0",
                      fmt::format(R"("device":{},"r3":0,"r4":{},"original_noop":true,"root820008F8":{},"record":0)",
                                  device_, ctx.r4.u32, root));
  return true;
}

bool DeviceOwner::FlushStep(PPCContext& ctx) {
  std::uint32_t cursor = 0;
  // The cursor must still be the value RingStep stored. Had inline command writers moved it, there
  // would be commands that this step, which submits nothing, would lose.
  if (!StepProof(ctx, 8, reviewed_.flush_lr, "F608-context") || !ReadDevice32(t::kCommandCursor, cursor) ||
      cursor != 0x80000000u) {
    return Fail("F608-context");
  }
  // The unchanged cursor is the return value. The constant is unsigned, so the upper half of r3
  // becomes zero and not a sign extension.
  ctx.r3.u64 = 0x80000000u;
  state_ = 9;
  host::RecordJournal("native-d3d-device-flush-omitted",
                      fmt::format(R"("device":{},"cursor48":2147483648,"submission":false)", device_));
  return true;
}

bool DeviceOwner::CallbacksStep(PPCContext& ctx) {
  if (!StepProof(ctx, 9, reviewed_.callbacks_lr, "43FF8-context")) return false;
  std::uint32_t a = 0, b = 0;
  if (!CheckRoot(t::kCallbackRootA, a, "43FF8-context", "43FF8-callback-present") ||
      !CheckRoot(t::kCallbackRootB, b, "43FF8-context", "43FF8-callback-present")) {
    return false;
  }
  state_ = 10;
  host::RecordJournal("native-d3d-device-callbacks",
                      fmt::format(R"("device":{},"root8200086C":{},"root820008F8":{},"callbacks_invoked":0,)"
                                  R"("original_clears_82C0F1A4":true)",
                                  device_, a, b));
  return true;
}

bool DeviceOwner::EdramStep(PPCContext& ctx) {
  if (!StepProof(ctx, 10, reviewed_.edram_lr, "445D8-context") || ctx.r4.u32 != 1 || ctx.r5.u32 != 1) {
    return Fail("445D8-context");
  }
  ctx.r3.u64 = 1;
  state_ = 11;
  host::RecordJournal("native-d3d-device-edram-omitted", fmt::format(R"("device":{},"status":1)", device_));
  return true;
}

bool DeviceOwner::DirtyStep(PPCContext& ctx) {
  if (!StepProof(ctx, 11, reviewed_.dirty_lr, "280B0-context") || ctx.r4.u32 != 0) return Fail("280B0-context");
  // Sets every bit in the first 40 bytes of the device record, offsets 0 to 39, and touches
  // nothing beyond them.
  std::uint8_t dirty[40];
  std::memset(dirty, 0xFF, sizeof(dirty));
  if (!WriteGuestBytes(device_, dirty, sizeof(dirty))) return Fail("280B0-dirty");
  state_ = 12;
  host::RecordJournal("native-d3d-device-dirty",
                      fmt::format(R"("device":{},"dirty_bytes":40,"word10916_unchanged":true,"serialization":false)",
                                  device_));
  return true;
}

bool DeviceOwner::Return(PPCContext& ctx) {
  std::uint32_t done = 1;
  if (!OwnerProof() || state_ != 12 || ctx.r3.u32 != 1 || !ReadGuest32(t::kCreationDoneWord, done) || done != 0) {
    return Fail("ECE8-return");
  }
  // These words must still hold the sentinel, which shows that nothing wrote to them during
  // creation.
  for (std::uint32_t i = 0; i < t::kReturnSentinelCount; ++i) {
    std::uint32_t value = 0;
    if (!ReadDevice32(t::kReturnSentinels + 4 * i, value) || value != reviewed_.sentinel) return Fail("ECE8-sentinels");
  }
  // The parameter block lies inside the wrapper object, so stepping back by its offset gives the
  // wrapper. Checkpoint confirms this by finding the device pointer in it.
  owner_ = params_ - t::kParamsInWrapper;
  state_ = 13;
  host::RecordJournal("native-d3d-device-return",
                      fmt::format(R"("device":{},"status":1,"return_to":{},"owner":{},"hsio_failed":0,"sentinels21680":41)",
                                  device_, reviewed_.creation_lr, owner_));
  return true;
}

bool DeviceOwner::Checkpoint(PPCContext& ctx) {
  std::uint32_t owner16 = 0;
  if (!OwnerProof() || state_ != 13 || owner_ == 0 || !ReadGuest32(owner_ + t::kWrapperDeviceWord, owner16) ||
      owner16 != device_) {
    return Fail("ADA0-checkpoint");
  }
  state_ = 14;
  // Set last, with release order, so a thread that reads the flag with acquire order also sees the
  // fields filled during creation.
  published_.store(true, std::memory_order_release);
  host::RecordJournal("native-d3d-device-checkpoint",
                      fmt::format(R"("device":{},"owner":{},"published_owner16":{},"lr":{},"r3":{},"r4":{},)"
                                  R"("guest_thread":{},"cpu":{})",
                                  device_, owner_, owner16, Lr(ctx), ctx.r3.u32, ctx.r4.u32, GuestThreadId(), cpu_));
  return true;
}

// --- after creation ----------------------------------------------------------------

bool DeviceOwner::NoteBinding(PPCContext& ctx, bool depth) {
  // The two setters pass their arguments differently: for depth the header is in r4 and the slot
  // counts as 0, for a target the slot is in r4 and the header in r5.
  if (!published() || ctx.r3.u32 != device_) return Fail(depth ? "B108-device" : "ADA0-device");
  const std::uint32_t slot = depth ? 0 : ctx.r4.u32;
  const std::uint32_t header = depth ? ctx.r4.u32 : ctx.r5.u32;
  if (slot >= 4) return Fail("ADA0-slot");
  std::uint8_t bytes[48] = {};
  // The header is read even with diagnostics off, so an unreadable one fails the call in either
  // case. A null header is accepted and gives an empty hex string in the journal.
  if (header != 0 && !host::ReadGuestMemory(memory_, header, bytes, sizeof(bytes))) {
    return Fail("binding-header-unreadable");
  }
  std::uint64_t call = 0;
  {
    std::lock_guard lock(counters_mutex_);
    call = depth ? ++depth_bindings_ : ++target_bindings_;
  }
  // The first 16 bindings of each kind are journaled; later ones only while no swap measurement is
  // set.
  if (DiagnosticsOn() && (call <= 16 || !MeasureSwapsSet())) {
    std::string hex;
    if (header != 0) {
      for (const std::uint8_t byte : bytes) hex += fmt::format("{:02x}", byte);
    }
    host::RecordJournal("native-d3d-device-binding",
                        fmt::format(R"("binding":"{}","call":{},"slot":{},"header":{},"header_hex":"{}","lr":{},)"
                                    R"("guest_thread":{},"original_cpu_setter":true,"own_surface":"4.1.A3")",
                                    depth ? "depth" : "target", call, slot, header, hex, Lr(ctx), GuestThreadId()));
  }
  return true;
}

bool DeviceOwner::NoteScissor(PPCContext& ctx) {
  if (!published() || ctx.r3.u32 != device_) return Fail("28270-device");
  std::uint64_t call = 0;
  {
    std::lock_guard lock(counters_mutex_);
    call = ++scissor_calls_;
  }
  if (call <= 8 && DiagnosticsOn()) {
    host::RecordJournal("native-d3d-device-scissor",
                        fmt::format(R"("call":{},"rect":[{},{},{},{}],"lr":{},"guest_thread":{},"emitted":false)", call,
                                    ctx.r4.u32, ctx.r5.u32, ctx.r6.u32, ctx.r7.u32, Lr(ctx), GuestThreadId()));
  }
  return true;
}

namespace {
constexpr std::uint32_t kLockOwnerWord = 10888;
constexpr std::uint32_t kLockRedirected = 0xFFFFFFFFu;
}  // namespace

// Used around a guest lock call, paired with ExitLock. When the calling guest thread is the one
// named in the device's lock owner word, that word is replaced by a marker that does not match the
// thread, and remembered receives the id to put back. For other threads the word is left alone and
// remembered stays 0. Here r3 is a resource header, not the device.
bool DeviceOwner::EnterLock(PPCContext& ctx, std::uint32_t& remembered) {
  remembered = 0;
  const auto* state = vantor::runtime::ThreadState::Get();
  std::uint32_t lock_owner = 0, header0 = 0;
  if (state == nullptr || !published() || state->memory() != memory_ || ctx.r3.u32 == 0 ||
      !ReadDevice32(kLockOwnerWord, lock_owner) || !ReadGuest32(ctx.r3.u32, header0)) {
    return Fail("D950-context");
  }
  std::uint32_t thread_block = 0, thread_id = 0;
  // The guest's own thread id is found the way guest code finds it, from r13 through the current
  // thread block, because it is compared with a word that guest memory holds.
  if (!ReadGuest32(ctx.r13.u32 + vantor::system::guest::pcr::kCurrentThread, thread_block) ||
      !ReadGuest32(thread_block + vantor::system::guest::thread_block::kThreadId, thread_id)) {
    return Fail("D950-thread-id");
  }
  if (lock_owner == thread_id) {
    remembered = thread_id;
    if (!WriteGuest32(device_ + kLockOwnerWord, kLockRedirected)) return Fail("D950-owner-store");
  }
  std::uint64_t call = 0;
  {
    std::lock_guard lock(counters_mutex_);
    call = ++locks_;
  }
  if (call <= 8 && DiagnosticsOn()) {
    host::RecordJournal(
        "native-d3d-device-lock",
        fmt::format(R"("call":{},"header":{},"header0":{},"r4":{},"flags":{},"bytes":{},"lr":{},"guest_thread":{},)"
                    R"("owner_thread":{},"owner_path_redirected":{})",
                    call, ctx.r3.u32, header0, ctx.r4.u32, ctx.r10.u32, ctx.r9.u32, Lr(ctx), GuestThreadId(),
                    remembered != 0, remembered != 0));
  }
  return true;
}

bool DeviceOwner::ExitLock(std::uint32_t remembered) {
  if (remembered == 0) return true;
  std::uint32_t lock_owner = 0;
  if (!ReadDevice32(kLockOwnerWord, lock_owner)) return Fail("D950-owner-read");
  // Restores the id only while the marker is still there, so an owner stored in the meantime is
  // not overwritten.
  if (lock_owner == kLockRedirected && !WriteGuest32(device_ + kLockOwnerWord, remembered)) {
    return Fail("D950-owner-restore");
  }
  return true;
}

// Waits until the completed word reaches fence. Fences are compared by their distance behind the
// counter k, so wrapping does no harm. The result is ok only through finish; the other returns
// report an unreadable word, a failed drain, a stop or a timeout. Call it without fence_mutex_
// held.
FenceWait DeviceOwner::BlockOnFence(std::uint32_t fence) {
  FenceWait wait;
  std::unique_lock lock(fence_mutex_);
  std::uint32_t k = 0, c = 0, s = 0;
  if (writeback_ == 0 || !ReadDevice32(t::kFenceCounter, k) || !ReadGuest32(writeback_, c) ||
      !ReadDevice32(t::kSkipWord, s)) {
    return wait;
  }
  wait.counter_before = k;
  wait.completed_before = c;
  wait.pending_frame_ends = pending_.size();
  auto finish = [&](const char* result) {
    wait.ok = true;
    wait.result = result;
    wait.counter = k;
    wait.completed = c;
    return wait;
  };
  if (AtOrBefore(k, fence, c)) return finish("done");
  // A fence equal to the counter has not been issued yet. It is closed here by moving the counter
  // on, so 7 becomes an issued fence and the counter 9; otherwise nothing could complete it. If
  // the skip word is set, the wait ends at once and the counter stays.
  if (fence == k) {
    if (s != 0) return finish("skipped-13216");
    if (!WriteGuest32(device_ + t::kFenceCounter, k + 2)) return wait;
    k += 2;
  }
  // Taken before the drain, so that fences issued while the lock is released are not counted as
  // covered by it.
  const std::uint32_t newest = k - 2;
  bool drained = false;
  // If the newest pending frame end is at or after the fence, its completion will cover it and no
  // drain is needed. With k at 11, pending 5 and 9 and fence 7, completing 9 is enough.
  if (!pending_.empty() && AtOrBefore(k, fence, pending_.back())) {
    wait.path = "frame-end";
    ++frame_end_waits_;
  } else {
    wait.path = "drain";
    ++drain_waits_;
    // The lock must be dropped for the drain, because CompleteFrameEnd needs it and could not make
    // progress otherwise.
    lock.unlock();
    bool ok = false;
    if (drain_) {
      ok = drain_(wait.engine);
    } else if (Dispatcher* dispatcher = host::ActiveDispatcher()) {
      ok = dispatcher->Drain(wait.engine);
    }
    lock.lock();
    if (!ok) return wait;
    drained = true;
  }
  auto deadline = clock_() + kFenceDeadline;
  for (;;) {
    if (!ReadDevice32(t::kFenceCounter, k) || !ReadGuest32(writeback_, c)) return wait;
    if (drained) {
      std::uint32_t target = newest;
      // A drain does not complete a pending frame end, so the published value stops just before
      // the oldest one. With newest 11 and a pending 7 the target is 5; once 7 completes and the
      // queue is empty, a later pass publishes 11.
      if (!pending_.empty() && AtOrBefore(k, pending_.front(), newest)) target = pending_.front() - 2;
      // Moves the completed word forward only. With k 9, target 7 and completed 3, the distance 2
      // is less than 6 and 7 is written; a target older than the completed value is skipped.
      if (target != c && k - target < k - c) {
        if (!WriteGuest32(writeback_, target)) return wait;
        c = target;
      }
    }
    if (AtOrBefore(k, fence, c)) return finish("waited");
    if (stopping_ || (stop_pending_ ? stop_pending_() : StopPending())) return wait;
    // The wait releases the lock, so CompleteFrameEnd can run meanwhile and raise the generation.
    // A change counts as progress and renews the deadline.
    const std::uint64_t before = generation_;
    fence_condition_.wait_for(lock, kFenceSlice);
    if (generation_ != before) {
      deadline = clock_() + kFenceDeadline;
    } else if (clock_() >= deadline) {
      return wait;
    }
  }
}

bool DeviceOwner::QueueOwnFrameEnd(std::uint32_t* fence_out) { return QueueOwnFrameEnd(fence_out, {}, nullptr); }

// Issues the current counter value as a frame end fence and moves the counter on by 2. post runs
// with fence_mutex_ held and before the counter moves, so a refused post leaves counter and queue
// unchanged. The lock also keeps the queue in the order of the fence numbers.
bool DeviceOwner::QueueOwnFrameEnd(std::uint32_t* fence_out, const std::function<bool(std::uint32_t fence)>& post,
                                   std::uint32_t* completed_out) {
  std::lock_guard lock(fence_mutex_);
  std::uint32_t k = 0, c = 0;
  if (!published() || writeback_ == 0 || !ReadDevice32(t::kFenceCounter, k) || !ReadGuest32(writeback_, c) ||
      pending_.size() >= kMaxPendingFrameEnds || (post && !post(k)) ||
      !WriteGuest32(device_ + t::kFenceCounter, k + 2)) {
    return false;
  }
  pending_.push_back(k);
  if (fence_out != nullptr) *fence_out = k;
  if (completed_out != nullptr) *completed_out = c;
  return true;
}

std::string DeviceOwner::FrameEndCounts() const {
  std::lock_guard lock(fence_mutex_);
  return fmt::format(R"({{"pending_frame_ends":{},"frame_publications":{},"drain_waits":{},"frame_end_waits":{}}})",
                     pending_.size(), generation_, drain_waits_, frame_end_waits_);
}

// Returns 0 when the fence is published, 1 when a failure was already recorded, and 2 when the
// call is out of order or guest memory fails. Frame ends must complete in the order they were
// queued: only the front entry is accepted.
int DeviceOwner::CompleteFrameEnd(std::uint32_t fence, FailureChannel* failures) {
  std::lock_guard lock(fence_mutex_);
  if (!published() || writeback_ == 0 || pending_.empty() || pending_.front() != fence) return 2;
  std::uint32_t k = 0, c = 0;
  if (!ReadDevice32(t::kFenceCounter, k) || !ReadGuest32(writeback_, c)) return 2;
  {
    std::unique_lock<std::mutex> channel;
    if (failures != nullptr) {
      // The channel lock is held until the completed word is written, so the check and the write
      // form one step for its other users. It is taken after fence_mutex_; code that needs both
      // must keep that order.
      channel = failures->Lock();
      if (failures->Failed()) return 1;
    }
    pending_.pop_front();
    // Publishes whichever value is nearer to the counter, so the word does not go back. With k 9,
    // fence 5 and completed 7 the distances are 4 and 2, and 7 stays.
    const std::uint32_t value = (k - fence < k - c) ? fence : c;
    if (!WriteGuest32(writeback_, value)) return 2;
  }
  ++generation_;
  fence_condition_.notify_all();
  return 0;
}

void DeviceOwner::ReleaseServices() {
  {
    // Waiters in BlockOnFence are released first, so none sleeps on while the engine and the guest
    // blocks are taken down.
    std::lock_guard lock(fence_mutex_);
    stopping_ = true;
    fence_condition_.notify_all();
  }
  if (frontend_attached_ && dispatcher_ != nullptr) {
    std::string idle;
    // The engine is asked to go idle before the frontend is taken from it. Its answer does not
    // stop the release; the report is journaled if the release is refused.
    dispatcher_->Run([](Engine& engine, std::string& report) { return engine.WaitIdle(report); }, idle);
    std::string release;
    if (!dispatcher_->ReleaseFrontend(1, release)) {
      host::RecordJournal("native-d3d-device-frontend-release-refused",
                          fmt::format(R"("idle":{},"release":{})", host::JsonValueOrString(idle),
                                      host::JsonValueOrString(release)));
    }
    frontend_attached_ = false;
  }
  ReleaseModels(*models_);
  // The pointer in the device record is cleared before the block is freed, so the record does not
  // point at freed memory; if clearing fails, the block is kept. A writeback_ of 0 then makes the
  // fence methods refuse further work.
  auto free_block = [this](std::uint32_t& block, std::uint32_t pointer_offset) {
    if (block != 0 && WriteGuest32(device_ + pointer_offset, 0)) {
      memory_->SystemHeapFree(block);
      block = 0;
    }
  };
  std::lock_guard lock(fence_mutex_);
  free_block(writeback_, t::kWritebackPointer);
  free_block(scratch_, t::kScratchPointer);
}

void DeviceOwner::RecordTotals() {
  std::lock_guard lock(counters_mutex_);
  host::RecordJournal("native-d3d-device-scissor-total",
                      fmt::format(R"("calls":{},"target_bindings":{},"depth_bindings":{},"locks":{},"own_submissions":{},)"
                                  R"("fence_waits":{})",
                                  scissor_calls_, target_bindings_, depth_bindings_, locks_, own_submissions_,
                                  fence_waits_));
}

// Returns the new total, so the first wait gets 1.
std::uint64_t DeviceOwner::CountFenceWait() {
  std::lock_guard lock(counters_mutex_);
  return ++fence_waits_;
}

void DeviceOwner::AddOwnSubmission() {
  std::lock_guard lock(counters_mutex_);
  ++own_submissions_;
}

}  // namespace gpu
