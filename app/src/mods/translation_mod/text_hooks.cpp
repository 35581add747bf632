// The hooks on the title's resource loading: while one of its two text tables
// loads, the table the title reads is replaced by a rebuilt copy in a
// temporary guest block, released when the load routine returns.
#include <cstring>
#include <exception>
#include <span>

#include <vantor/byte_order.h>
#include <vantor/logging.h>
#include <vantor/memory.h>
#include <vantor/thread_state.h>

#include "mods/translation_mod/translation.h"
#include "mods/translation_mod/txu.h"

// The title's routines the hooks replace.
PPC_EXTERN_FUNC(__imp__sub_8264E3A8);
PPC_EXTERN_FUNC(__imp__sub_82687C98);

namespace quenmark::translation {
namespace {

constexpr uint32_t kTextTables[] = {0xAB00018Au, 0x5400047Au};

spdlog::logger* Log() { return vantor::GetLoggerRaw(vantor::RegisterLogCategory("core")); }

// Guest addresses in some heaps sit at an extra host offset, so a guest pointer must come through
// here rather than be added to the base directly. Without a heap for the address, no offset is
// added.
uint8_t* HostAddress(vantor::memory::Memory* memory, uint32_t address) {
  uint8_t* host = memory->virtual_membase() + address;
  if (const vantor::memory::BaseHeap* heap = memory->LookupHeap(address)) host += heap->host_address_offset();
  return host;
}

// One text-table load on this thread; loads nest.
class Scope {
 public:
  Scope(vantor::memory::Memory* memory, uint32_t resource);
  ~Scope();
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

  vantor::memory::Memory* memory() const { return memory_; }
  uint32_t resource() const { return resource_; }
  uint32_t temporary() const { return temporary_; }
  void set_temporary(uint32_t address) { temporary_ = address; }

  static Scope* Current();

 private:
  // The scope that was current before this one. The destructor puts it back, so an outer load
  // continues with its own state after an inner one ends.
  Scope* previous_;
  vantor::memory::Memory* memory_;
  uint32_t resource_;
  // Guest address of the block this scope owns, or 0 for none. Nonzero also tells ReplaceRead that
  // this load already had its table replaced.
  uint32_t temporary_ = 0;
};

// Points at a Scope on this thread's stack; a read on a thread without a text-table load finds
// null and is left alone.
thread_local Scope* current_scope = nullptr;

Scope::Scope(vantor::memory::Memory* memory, uint32_t resource)
    : previous_(current_scope), memory_(memory), resource_(resource) {
  current_scope = this;
}

Scope::~Scope() {
  current_scope = previous_;
  // Also covers a scope built with a null memory pointer: no block is ever set for it, so memory_
  // is not touched.
  if (temporary_ == 0) return;
  memory_->SystemHeapFree(temporary_, nullptr);
  if (auto* log = Log()) {
    log->info("[translation] temporary released: resource={:08X} address={:08X}", resource_, temporary_);
  }
}

Scope* Scope::Current() { return current_scope; }

// Runs after the title's read routine, with the table's address in r3 and its byte count in a
// big-endian word at `size_address`. Until the copy is complete neither is changed, so every early
// exit leaves the title with its own table.
void Rebuild(PPCContext& ctx, Scope& scope, uint32_t size_address) {
  vantor::memory::Memory* memory = scope.memory();
  const uint32_t size = vantor::load_and_swap<uint32_t>(HostAddress(memory, size_address));
  const uint32_t data = ctx.r3.u32;
  // The sum is taken in 64 bits because 32 would wrap: data 0xFFFFFFF0 with size 0x20 would end at
  // 0x10 and look valid.
  if (size < 4 || size > kMaxTxuBytes || data == 0 || uint64_t{data} + size > 0x100000000ull) return;
  const uint32_t resource = scope.resource();
  auto* log = Log();
  try {
    const RebuildResult result =
        RebuildTxu(std::span<const uint8_t>(HostAddress(memory, data), size), LoadedMod().texts);
    for (const Rejection& rejection : result.rejections) {
      if (log) {
        log->warn("[translation] original text retained: resource={:08X} id={}: {}", resource, rejection.identifier,
                  rejection.reason);
      }
    }
    // Status 0 has no branch: nothing was replaced, and any rejections were logged above.
    if (result.status == 1) {
      const auto bytes = static_cast<uint32_t>(result.bytes.size());
      const uint32_t block = memory->SystemHeapAlloc(bytes, 32, 1);
      if (block == 0) {
        if (log) log->error("[translation] cannot allocate temporary table; original retained");
        return;
      }
      // Ownership passes to the scope before anything else is done with the block, so its
      // destructor frees it on every later path.
      scope.set_temporary(block);
      std::memcpy(HostAddress(memory, block), result.bytes.data(), bytes);
      // Size and pointer must change together; the old size with the new block would make the
      // title read too little or past the end.
      vantor::store_and_swap<uint32_t>(HostAddress(memory, size_address), bytes);
      ctx.r3.u64 = block;
      if (log) {
        log->info("[translation] table rebuilt: resource={:08X} replaced={} rejected={} original_bytes={} "
                  "translated_bytes={}",
                  resource, result.replaced, result.rejections.size(), size, bytes);
      }
    } else if (result.status == 2) {
      if (log) log->error("[translation] original table retained: resource={:08X}: {}", resource, result.error);
    }
  } catch (const std::exception& e) {
    // Ends exceptions here, before they can unwind into the translated title code that called the
    // hook.
    if (log) log->error("[translation] cannot rebuild table: {}", e.what());
  }
}

}  // namespace

void ReplaceRead(PPCContext& ctx, uint8_t* base) {
  Scope* scope = Scope::Current();
  const uint32_t resource = ctx.r4.u32;
  const uint32_t size_address = ctx.r5.u32;
  // The arguments were copied out first because this call may overwrite the registers, and r3
  // holds its result afterwards.
  __imp__sub_82687C98(ctx, base);
  // A read for another resource can occur inside the load, so ids must match. The upper bound
  // keeps the four-byte size word below 2^32: 0xFFFFFFFC is the last address that fits.
  if (!scope || !scope->memory() || resource != scope->resource() || size_address == 0 ||
      size_address > 0xFFFFFFFCu || scope->temporary() != 0) {
    return;
  }
  Rebuild(ctx, *scope, size_address);
}

}  // namespace quenmark::translation

PPC_FUNC_IMPL(sub_8264E3A8) {
  using namespace quenmark::translation;
  const uint32_t resource = ctx.r3.u32;
  if (!TranslationActive() || (resource != kTextTables[0] && resource != kTextTables[1])) {
    __imp__sub_8264E3A8(ctx, base);
    return;
  }
  const vantor::runtime::ThreadState* state = vantor::runtime::ThreadState::Get();
  // Lives on the stack around the title's routine: reads made inside that call find it through
  // Current, and it is destroyed after the call returns.
  Scope scope(state ? state->memory() : nullptr, resource);
  __imp__sub_8264E3A8(ctx, base);
}
