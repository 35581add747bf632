/*
 * Maps guest code addresses to host functions and carries out indirect guest calls. Each binding
 * lives in functions_ under a lock; aligned addresses inside a registered image also get a pointer
 * in a table in guest memory, which CallIndirect reads first. An empty slot sends the call to
 * ResolveIndirectFunction, which asks the active dispatcher and falls back to a handler that ends
 * the process. RegisterImage has to run before the image's table can be read.
 */
#include "vantor/function_dispatcher.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "vantor/logging.h"
#include "vantor/memory.h"

namespace vantor::runtime {

namespace {

std::atomic<FunctionDispatcher*> active_dispatcher{nullptr};

// Answer for an indirect call to an address without a function: the guest would
// jump into nothing, so the process ends with the target in the log.
void UnresolvedIndirectCall(PPCContext& ctx, uint8_t*) {
  static const LogCategoryId cpu = RegisterLogCategory("cpu");
  if (auto* logger = GetLoggerRaw(cpu)) {
    logger->critical("[FATAL] Indirect call to unbound guest address {:08X} (LR {:08X})", ctx.pending_target,
                     static_cast<uint32_t>(ctx.lr));
  }
  FlushLogging();
  std::abort();
}

}  // namespace

FunctionDispatcher::FunctionDispatcher(memory::Memory* memory) : memory_(memory) {}

FunctionDispatcher::~FunctionDispatcher() {
  // A failed compare-exchange overwrites its expected value, so a local copy is passed. The global
  // is cleared only if it still names this object; a dispatcher activated later stays in place.
  FunctionDispatcher* self = this;
  active_dispatcher.compare_exchange_strong(self, nullptr);
}

void FunctionDispatcher::WriteSlot(uint32_t guest_address, PPCFunc* host_function) {
  for (const Image& image : images_) {
    // Unsigned subtraction covers both bounds: an address below code_base wraps to a huge offset
    // and fails the span test.
    const uint32_t offset = guest_address - image.code_base;
    if (offset < image.span && memory_) {
      // Guest instructions take 4 bytes and a host pointer 8, so the offset doubles: offset 0x10
      // is the fifth instruction and its slot starts at byte 0x20.
      auto* slot = memory_->TranslateVirtual(image.table_address) + static_cast<uint64_t>(offset) * 2;
      std::memcpy(slot, &host_function, sizeof(host_function));
    }
  }
}

void FunctionDispatcher::RegisterFunction(uint32_t guest_address, PPCFunc* host_function) {
  std::unique_lock lock(mutex_);
  functions_[guest_address] = host_function;
  // Only word-aligned addresses have a slot of their own.
  if ((guest_address & 3) == 0) {
    WriteSlot(guest_address, host_function);
  }
}

bool FunctionDispatcher::RegisterImage(const PPCImageInfo& image) {
  if (!memory_ || !image.func_mappings) {
    return false;
  }
  // Computed in 64 bits so that doubling the span cannot wrap before the size check below.
  const uint64_t table_bytes = static_cast<uint64_t>(image.indirect_table_span()) * 2;
  const uint32_t table_address = image.indirect_table_address();
  memory::BaseHeap* heap = memory_->LookupHeap(table_address);
  if (!heap || table_bytes > 0xFFFFFFFFull || !heap->Contains(static_cast<uint32_t>(table_address + table_bytes - 1))) {
    return false;
  }
  // The table's pages may already be committed by whoever loaded the image.
  if (heap->QueryCommittedRangeAccess(table_address, static_cast<uint32_t>(table_address + table_bytes - 1)) !=
      (memory::kRangeAccessRead | memory::kRangeAccessWrite)) {
    if (!heap->AllocFixed(table_address, static_cast<uint32_t>(table_bytes), heap->page_size(),
                          memory::kMemoryAllocationReserve | memory::kMemoryAllocationCommit,
                          memory::kMemoryProtectRead | memory::kMemoryProtectWrite)) {
      return false;
    }
  }
  const uint64_t image_end = static_cast<uint64_t>(image.image_base) + image.image_size;
  // The list ends at an entry with both fields zero. Checking it whole before taking the lock
  // means a bad entry leaves functions_ and images_ unchanged.
  for (const PPCFuncMapping* entry = image.func_mappings; entry->guest || entry->host; ++entry) {
    if (entry->guest < image.image_base || entry->guest >= image_end || !entry->host) {
      return false;
    }
  }
  std::unique_lock lock(mutex_);
  // Must precede the loop, because WriteSlot finds tables only through images_.
  images_.push_back({image.code_base, image.indirect_table_span(), table_address});
  for (const PPCFuncMapping* entry = image.func_mappings; entry->guest || entry->host; ++entry) {
    functions_[entry->guest] = entry->host;
    if ((entry->guest & 3) == 0) {
      WriteSlot(entry->guest, entry->host);
    }
  }
  return true;
}

PPCFunc* FunctionDispatcher::GetFunction(uint32_t guest_address) const {
  std::shared_lock lock(mutex_);
  auto it = functions_.find(guest_address);
  return it == functions_.end() ? nullptr : it->second;
}

FunctionDispatcher* FunctionDispatcher::Active() { return active_dispatcher.load(std::memory_order_acquire); }

void FunctionDispatcher::SetActive(FunctionDispatcher* dispatcher) {
  // Release pairs with the acquire in Active(), so a thread that sees the pointer also sees the
  // constructed dispatcher. Ownership stays with the caller.
  active_dispatcher.store(dispatcher, std::memory_order_release);
}

PPCFunc* ResolveIndirectFunction(uint32_t guest_address) {
  if (FunctionDispatcher* dispatcher = FunctionDispatcher::Active()) {
    if (PPCFunc* function = dispatcher->GetFunction(guest_address)) {
      return function;
    }
  }
  return &UnresolvedIndirectCall;
}

void CallIndirect(const PPCImageInfo& image, PPCContext& ctx, uint8_t* base, uint32_t target) {
  const uint32_t offset = target - image.code_base;
  PPCFunc* function = nullptr;
  if (offset < image.indirect_table_span()) {
    std::memcpy(&function, base + image.indirect_table_address() + static_cast<uint64_t>(offset) * 2,
                sizeof(function));
  }
  if (!function) {
    // The host function signature has no room for the target, so it travels in the context for
    // UnresolvedIndirectCall to log.
    ctx.pending_target = target;
    function = ResolveIndirectFunction(target);
  }
  function(ctx, base);
}

}  // namespace vantor::runtime
