#include "vantor/system/xthread.h"

#include <cstring>

#include <fmt/format.h>

#include "system/guest_access.h"
#include "system/thread_exit.h"
#include "system/wait.h"
#include "vantor/arch/exception_handler.h"
#include "vantor/byte_order.h"
#include "vantor/function_dispatcher.h"
#include "vantor/logging.h"
#include "vantor/memory.h"
#include "vantor/ppc_context.h"
#include "vantor/system/guest_records.h"
#include "vantor/system/kernel_state.h"
#include "vantor/thread_state.h"

namespace vantor::system {

using detail::LoadGuest32;
using detail::StoreGuest32;
using detail::StoreGuest8;

namespace {

thread_local XThread* current_xthread = nullptr;

constexpr uint32_t kProcessorCount = 6;
constexpr uint32_t kStackRegionHint = 0x70000000u;

LogCategoryId KernelCategory() {
  static const LogCategoryId id = RegisterLogCategory("krnl");
  return id;
}

}  // namespace

uint64_t CallGuestFunction(uint32_t address, std::initializer_list<uint64_t> args) {
  runtime::ThreadState* state = runtime::ThreadState::Get();
  runtime::FunctionDispatcher* dispatcher = runtime::FunctionDispatcher::Active();
  if (!dispatcher && kernel_state()) {
    dispatcher = kernel_state()->function_dispatcher();
  }
  PPCFunc* function = dispatcher ? dispatcher->GetFunction(address) : nullptr;
  if (!state || !function) {
    if (auto* logger = GetLoggerRaw(KernelCategory())) {
      logger->error("Guest function {:08X} cannot be called ({})", address,
                    state ? "no function is bound there" : "not on a guest thread");
    }
    return 0;
  }
  PPCContext& ctx = *state->context();
  // Keep the interrupted caller's registers: the call may happen in the middle
  // of a kernel call (APCs, DPCs, timer routines).
  auto saved = std::make_unique<PPCContext>(ctx);
  PPCRegister* registers[] = {&ctx.r3, &ctx.r4, &ctx.r5, &ctx.r6, &ctx.r7, &ctx.r8};
  size_t index = 0;
  for (uint64_t value : args) {
    if (index < std::size(registers)) {
      registers[index++]->u64 = value;
    }
  }
  ctx.lr = 0;
  try {
    function(ctx, state->memory()->virtual_membase());
  } catch (...) {
    ctx = *saved;
    throw;
  }
  const uint64_t result = ctx.r3.u64;
  ctx = *saved;
  return result;
}

XThread::XThread(KernelState* kernel_state, uint32_t stack_size, uint32_t xapi_thread_startup,
                 uint32_t start_address, uint32_t start_context, uint32_t creation_flags, bool guest_thread,
                 bool main_thread, uint32_t guest_process)
    : XObject(kernel_state, kObjectType),
      stack_size_(stack_size),
      xapi_thread_startup_(xapi_thread_startup),
      start_address_(start_address),
      start_context_(start_context),
      creation_flags_(creation_flags),
      guest_thread_(guest_thread),
      main_thread_(main_thread),
      guest_process_(guest_process) {}

XThread::~XThread() {
  if (kernel_state_) {
    kernel_state_->UnregisterThread(this);
    if (guest_object_) {
      kernel_state_->UnbindNativeObject(guest_object_, this);
    }
  }
  FreeGuestRecords();
}

PPCContext* XThread::context() const { return thread_state_ ? thread_state_->context() : nullptr; }

XThread* XThread::GetCurrentThread() { return current_xthread; }

uint32_t XThread::GetCurrentThreadId() { return current_xthread ? current_xthread->thread_id() : 0; }

void XThread::set_name(std::string name) {
  thread_name_ = std::move(name);
  if (host_thread_) {
    host_thread_->set_name(thread_name_);
  }
}

bool XThread::SetupGuestRecords() {
  memory::Memory* mem = memory();
  if (!mem) {
    return false;
  }
  // The stack: rounded to whole 64 KiB pages, from the top of the 64 KiB heap.
  stack_size_ = std::max<uint32_t>((stack_size_ + 0xFFFu) & ~0xFFFu, 0x4000u);
  memory::BaseHeap* stack_heap = mem->LookupHeap(kStackRegionHint);
  uint32_t stack_address = 0;
  if (!stack_heap ||
      !stack_heap->Alloc(stack_size_, stack_heap->page_size(),
                         memory::kMemoryAllocationReserve | memory::kMemoryAllocationCommit,
                         memory::kMemoryProtectRead | memory::kMemoryProtectWrite, true, &stack_address)) {
    return false;
  }
  stack_allocation_ = stack_address;
  stack_limit_ = stack_address;
  stack_base_ = stack_address + stack_size_;

  pcr_address_ = mem->SystemHeapAlloc(guest::pcr::kSize, 0x100);
  guest_object_ = mem->SystemHeapAlloc(guest::thread_block::kSize, 0x20);
  tls_address_ = mem->SystemHeapAlloc(KernelState::kTlsSlotCount * 4, 0x20);
  if (!pcr_address_ || !guest_object_ || !tls_address_) {
    return false;
  }
  std::memset(mem->TranslateVirtual(pcr_address_), 0, guest::pcr::kSize);
  std::memset(mem->TranslateVirtual(guest_object_), 0, guest::thread_block::kSize);
  std::memset(mem->TranslateVirtual(tls_address_), 0, KernelState::kTlsSlotCount * 4);

  // Processor control region.
  StoreGuest32(mem, pcr_address_ + guest::pcr::kTlsArray, tls_address_);
  StoreGuest8(mem, pcr_address_ + guest::pcr::kCurrentCpu, active_cpu_.load());
  StoreGuest32(mem, pcr_address_ + guest::pcr::kStackBase, stack_base_);
  StoreGuest32(mem, pcr_address_ + guest::pcr::kStackLimit, stack_limit_);
  StoreGuest32(mem, pcr_address_ + guest::pcr::kCurrentThread, guest_object_);

  // Thread block.
  const uint32_t block = guest_object_;
  StoreGuest8(mem, block + guest::thread_block::kHeaderType, guest::thread_block::kDispatcherType);
  StoreGuest32(mem, block + guest::thread_block::kStackBase, stack_base_);
  StoreGuest32(mem, block + guest::thread_block::kStackLimit, stack_limit_);
  StoreGuest32(mem, block + guest::thread_block::kStackAllocationBase, stack_allocation_);
  const bool system_process = kernel_state_ && guest_process_ == kernel_state_->system_process() && guest_process_;
  StoreGuest8(mem, block + guest::thread_block::kProcessType, system_process ? 0 : 1);
  for (uint32_t mode = 0; mode < 2; ++mode) {
    const uint32_t head = block + guest::thread_block::kApcListHeads + 8 * mode;
    StoreGuest32(mem, head, head);
    StoreGuest32(mem, head + 4, head);
  }
  StoreGuest8(mem, block + guest::thread_block::kApcQueueable, 1);
  StoreGuest32(mem, block + guest::thread_block::kThreadId, thread_id_);
  StoreGuest32(mem, block + guest::thread_block::kStartAddress, start_address_);
  StoreGuest32(mem, block + guest::thread_block::kProcess, guest_process_);

  // The first guest frame: 0x100 bytes below the base for the caller's area.
  thread_state_ = std::make_unique<runtime::ThreadState>(mem, thread_id_, stack_base_ - 0x100u, pcr_address_);
  return true;
}

void XThread::FreeGuestRecords() {
  memory::Memory* mem = memory();
  if (!mem) {
    return;
  }
  if (pcr_address_) mem->SystemHeapFree(pcr_address_);
  if (guest_object_) mem->SystemHeapFree(guest_object_);
  if (tls_address_) mem->SystemHeapFree(tls_address_);
  if (stack_allocation_) {
    if (memory::BaseHeap* heap = mem->LookupHeap(stack_allocation_)) {
      heap->Release(stack_allocation_);
    }
  }
  pcr_address_ = guest_object_ = tls_address_ = stack_allocation_ = 0;
}

X_STATUS XThread::Create() {
  if (!kernel_state_ || !memory()) {
    return X_STATUS_UNSUCCESSFUL;
  }
  thread_id_ = kernel_state_->AllocateThreadId();
  active_cpu_.store(static_cast<uint8_t>(thread_id_ % kProcessorCount));
  affinity_.store(1u << active_cpu_.load());
  if (!SetupGuestRecords()) {
    FreeGuestRecords();
    return X_STATUS_NO_MEMORY;
  }
  kernel_state_->BindNativeObject(guest_object_, this, false);
  kernel_state_->RegisterThread(this);
  kernel_state_->object_table()->AddHandle(this, nullptr);
  if (thread_name_.empty()) {
    thread_name_ = fmt::format("XThread{:04X} ({:08X})", thread_id_, start_address_);
  }
  {
    std::lock_guard lock(KernelWaitMutex());
    suspend_count_ = (creation_flags_ & kThreadCreateSuspended) ? 1 : 0;
  }
  Retain();  // the running thread's own reference
  kernel_state_->HostThreadStarted();
  thread::Thread::CreationParameters params;
  params.stack_size = 16u * 1024u * 1024u;
  host_thread_ = thread::Thread::Create(params, [this] { RunOnHostThread(); });
  if (!host_thread_) {
    kernel_state_->HostThreadEnded();
    Release();
    // Nobody was told the handle: it goes again, and the destructor unbinds
    // and unregisters the thread when the creator lets it go.
    ReleaseHandle();
    return X_STATUS_NO_MEMORY;
  }
  host_thread_->set_name(thread_name_);
  return X_STATUS_SUCCESS;
}

void XThread::RunOnHostThread() {
  current_xthread = this;
  arch::ExceptionHandler::EnsureAlternateStack();
  runtime::ThreadState::Scope scope(thread_state_.get());
  thread::set_current_thread_name(thread_name_);
  running_.store(true);
  try {
    BlockWhileSuspended();
    if (terminate_requested_.load() || (guest_thread_ && kernel_state_->IsTitleTerminating())) {
      throw detail::ThreadExitUnwind{exit_code_.load()};
    }
    Execute();
  } catch (const detail::ThreadExitUnwind& exit) {
    exit_code_.store(exit.exit_code);
  }
  {
    // Both change under the waits' lock: a waiter that sees the thread no
    // longer running sees it finished too.
    std::lock_guard lock(KernelWaitMutex());
    running_.store(false);
    finished_.store(true);
    if (memory() && guest_object_) {
      StoreGuest32(memory(), guest_object_ + guest::thread_block::kSignalState, 1);
    }
  }
  KernelWaitCondition().notify_all();
  kernel_state_->UnregisterThread(this);
  current_xthread = nullptr;
  KernelState* kernel = kernel_state_;
  Release();  // may destroy this object; nothing of it is touched afterwards
  kernel->HostThreadEnded();
}

void XThread::Execute() {
  PPCContext* ctx = context();
  uint64_t result = 0;
  if (xapi_thread_startup_) {
    result = CallGuestFunction(xapi_thread_startup_, {start_address_, start_context_});
  } else {
    result = CallGuestFunction(start_address_, {start_context_});
  }
  (void)ctx;
  exit_code_.store(static_cast<int32_t>(result));
}

X_STATUS XThread::Exit(int32_t exit_code) {
  if (current_xthread != this) {
    RequestTermination(exit_code);
    return X_STATUS_SUCCESS;
  }
  throw detail::ThreadExitUnwind{exit_code};
}

void XThread::RequestTermination(int32_t exit_code) {
  {
    std::lock_guard lock(KernelWaitMutex());
    if (!terminate_requested_.exchange(true)) {
      exit_code_.store(exit_code);
    }
    if (memory() && guest_object_) {
      StoreGuest8(memory(), guest_object_ + guest::thread_block::kTerminating, 1);
    }
  }
  KernelWaitCondition().notify_all();
}

void XThread::BlockWhileSuspended() {
  std::unique_lock lock(KernelWaitMutex());
  KernelWaitCondition().wait(lock, [this] { return suspend_count_ == 0 || terminate_requested_.load(); });
  if (terminate_requested_.load() && current_xthread == this) {
    const int32_t code = exit_code_.load();
    lock.unlock();
    throw detail::ThreadExitUnwind{code};
  }
}

X_STATUS XThread::Resume(uint32_t* out_suspend_count) {
  {
    std::lock_guard lock(KernelWaitMutex());
    if (out_suspend_count) {
      *out_suspend_count = suspend_count_;
    }
    if (suspend_count_ > 0) {
      --suspend_count_;
    }
  }
  KernelWaitCondition().notify_all();
  return X_STATUS_SUCCESS;
}

X_STATUS XThread::Suspend(uint32_t* out_suspend_count) {
  {
    std::lock_guard lock(KernelWaitMutex());
    if (out_suspend_count) {
      *out_suspend_count = suspend_count_;
    }
    ++suspend_count_;
  }
  if (current_xthread == this) {
    BlockWhileSuspended();
  }
  return X_STATUS_SUCCESS;
}

uint32_t XThread::suspend_count() const {
  std::lock_guard lock(KernelWaitMutex());
  return suspend_count_;
}

void XThread::SetAffinity(uint32_t affinity) {
  affinity_.store(affinity);
  if (affinity) {
    uint8_t cpu = 0;
    while (!(affinity & (1u << cpu))) ++cpu;
    SetActiveCpu(cpu);
  }
}

void XThread::SetActiveCpu(uint8_t cpu) {
  active_cpu_.store(cpu);
  if (memory() && pcr_address_) {
    StoreGuest8(memory(), pcr_address_ + guest::pcr::kCurrentCpu, cpu);
  }
}

void XThread::SetPriority(int32_t priority) { priority_.store(priority); }

X_STATUS XThread::Delay(uint32_t, uint32_t alertable, uint64_t interval) {
  const X_STATUS status = detail::DoWait({nullptr, 0, false, alertable != 0, &interval});
  if (status == X_STATUS_TIMEOUT) {
    // The delay has passed; a thread suspended meanwhile stops here.
    BlockWhileSuspended();
    return X_STATUS_SUCCESS;
  }
  return status;
}

bool XThread::GetTLSValue(uint32_t slot, uint32_t* out_value) const {
  if (slot >= KernelState::kTlsSlotCount || !tls_address_) {
    return false;
  }
  *out_value = LoadGuest32(memory(), tls_address_ + slot * 4);
  return true;
}

bool XThread::SetTLSValue(uint32_t slot, uint32_t value) {
  if (slot >= KernelState::kTlsSlotCount || !tls_address_) {
    return false;
  }
  StoreGuest32(memory(), tls_address_ + slot * 4, value);
  return true;
}

void XThread::EnterCriticalRegion() { critical_region_.fetch_add(1); }

void XThread::LeaveCriticalRegion() {
  if (critical_region_.fetch_sub(1) <= 1) {
    critical_region_.store(0);
    CheckTitleTermination();
  }
}

uint32_t XThread::last_error() const {
  return guest_object_ ? LoadGuest32(memory(), guest_object_ + guest::thread_block::kLastError) : 0;
}

void XThread::set_last_error(uint32_t error) {
  if (guest_object_) {
    StoreGuest32(memory(), guest_object_ + guest::thread_block::kLastError, error);
  }
}

void XThread::EnqueueHostCallback(std::function<void()> callback) {
  {
    std::lock_guard lock(KernelWaitMutex());
    EnqueueHostCallbackLocked(std::move(callback));
  }
  KernelWaitCondition().notify_all();
}

void XThread::EnqueueHostCallbackLocked(std::function<void()> callback) {
  std::lock_guard lock(callback_mutex_);
  host_callbacks_.push_back(std::move(callback));
}

bool XThread::HasPendingApcs() const {
  {
    std::lock_guard lock(callback_mutex_);
    if (!host_callbacks_.empty()) {
      return true;
    }
  }
  if (!guest_object_ || !memory()) {
    return false;
  }
  for (uint32_t mode = 0; mode < 2; ++mode) {
    const uint32_t head = guest_object_ + guest::thread_block::kApcListHeads + 8 * mode;
    if (LoadGuest32(memory(), head) != head) {
      return true;
    }
  }
  return false;
}

void XThread::DeliverAPCs() {
  for (;;) {
    std::function<void()> callback;
    {
      std::lock_guard lock(callback_mutex_);
      if (host_callbacks_.empty()) {
        break;
      }
      callback = std::move(host_callbacks_.front());
      host_callbacks_.pop_front();
    }
    callback();
  }
  memory::Memory* mem = memory();
  if (!guest_object_ || !mem) {
    return;
  }
  auto* lock_word = reinterpret_cast<volatile uint32_t*>(mem->TranslateVirtual(guest_object_ + guest::thread_block::kApcLock));
  const uint32_t lock_value = byte_swap(pcr_address_);
  for (uint32_t mode = 0; mode < 2; ++mode) {
    const uint32_t head = guest_object_ + guest::thread_block::kApcListHeads + 8 * mode;
    for (;;) {
      while (!thread::atomic_cas(0u, lock_value, lock_word)) {
        thread::MaybeYield();
      }
      const uint32_t entry = LoadGuest32(mem, head);
      if (entry == head || !entry) {
        thread::atomic_store_release(0u, lock_word);
        break;
      }
      const uint32_t next = LoadGuest32(mem, entry);
      StoreGuest32(mem, head, next);
      StoreGuest32(mem, next + 4, head);
      const uint32_t apc = entry - guest::apc::kListEntry;
      StoreGuest8(mem, apc + guest::apc::kInserted, 0);
      thread::atomic_store_release(0u, lock_word);

      const uint32_t kernel_routine = LoadGuest32(mem, apc + guest::apc::kKernelRoutine);
      if (kernel_routine && kernel_routine != guest::apc::kNoKernelRoutine) {
        // The kernel routine may change the normal routine, its context and
        // the arguments in place.
        CallGuestFunction(kernel_routine,
                          {apc, apc + guest::apc::kNormalRoutine, apc + guest::apc::kNormalContext,
                           apc + guest::apc::kArgument1, apc + guest::apc::kArgument2});
      }
      const uint32_t normal_routine = LoadGuest32(mem, apc + guest::apc::kNormalRoutine);
      const uint32_t normal_context = LoadGuest32(mem, apc + guest::apc::kNormalContext);
      const uint32_t argument1 = LoadGuest32(mem, apc + guest::apc::kArgument1);
      const uint32_t argument2 = LoadGuest32(mem, apc + guest::apc::kArgument2);
      if (kernel_routine == guest::apc::kNoKernelRoutine) {
        // A record the kernel allocated itself (NtQueueApcThread): freed here.
        mem->SystemHeapFree(apc);
      }
      if (normal_routine) {
        CallGuestFunction(normal_routine, {normal_context, argument1, argument2});
      }
    }
  }
}

void XThread::CheckTitleTermination() {
  if (current_xthread == this &&
      (terminate_requested_.load() || (guest_thread_ && kernel_state_->IsTitleTerminating()))) {
    throw detail::ThreadExitUnwind{exit_code_.load()};
  }
  if (current_xthread == this) {
    BlockWhileSuspended();
  }
}

bool XThread::IsSignaledLocked(XThread*) const { return finished_.load(); }

// --- XHostThread ---------------------------------------------------------------

XHostThread::XHostThread(KernelState* kernel_state, uint32_t stack_size, uint32_t creation_flags,
                         std::function<int32_t()> host_function)
    : XThread(kernel_state, stack_size, 0, 0, 0, creation_flags, false), host_function_(std::move(host_function)) {}

XHostThread::~XHostThread() = default;

void XHostThread::Execute() {
  if (host_function_) {
    set_exit_code(host_function_());
  }
}

}  // namespace vantor::system
