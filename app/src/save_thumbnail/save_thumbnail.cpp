/*
 * Hooks the title's thumbnail request and capture routines and decides whether each capture may
 * reach the original. A request gets a number, kept with its thumbnail's address; a matching free
 * or a successful capture then stores that number. The capture hook compares numbers, so a new
 * request makes older marks stale without resetting them.
 */
#include "save_thumbnail/save_thumbnail.h"

#include <atomic>
#include <string_view>

#include <vantor/logging.h>

#include "kernel/guest_access.h"

// The title's routines the hooks replace.
PPC_EXTERN_FUNC(__imp__sub_820ECD38);
PPC_EXTERN_FUNC(__imp__sub_8211D878);

namespace quenmark::save_thumbnail {
namespace {

using vantor::kernel::xboxkrnl::LoadGuest32;
using vantor::kernel::xboxkrnl::StoreGuest32;

constexpr uint32_t kLoggedLines = 32;

// All shared with every guest thread that saves or frees.
std::atomic<uint32_t> request_counter{0};
// One word keeps the pair consistent for readers: request 3 for thumbnail 0x40001000 is
// 0x0000000340001000.
std::atomic<uint64_t> last_request{0};  // request number << 32 | thumbnail address
std::atomic<uint32_t> freed_request{0};
std::atomic<uint32_t> captured_request{0};
std::atomic<uint32_t> captured_lines{0};
std::atomic<uint32_t> skipped_lines{0};

spdlog::logger* Log() { return vantor::GetLoggerRaw(vantor::RegisterLogCategory("core")); }

// Stands in for the original: clears two words of the object and returns 1, the result the capture
// hook takes for success. The object's address is read before r3 is overwritten.
void Skip(PPCContext& ctx, uint8_t* base, uint32_t thumbnail, std::string_view reason) {
  const uint32_t object = ctx.r3.u32;
  StoreGuest32(base, object + 8, 0);
  StoreGuest32(base, object + 60, 0);
  ctx.r3.u64 = 1;
  const uint32_t k = skipped_lines.fetch_add(1) + 1;
  if (k <= kLoggedLines) {
    if (auto* log = Log()) {
      log->info("[quenmark] save thumbnail capture skipped: thumbnail {:08X} {} (#{})", thumbnail, reason, k);
    }
  }
}

}  // namespace

void NoteGuestFree(uint32_t address) {
  const uint64_t last = last_request.load();
  // Before any request the low half is 0, so address 0 must not match.
  if (address != 0 && address == static_cast<uint32_t>(last)) {
    freed_request.store(static_cast<uint32_t>(last >> 32));
  }
}

void SetRequestCounterForTesting(uint32_t value) { request_counter.store(value); }

}  // namespace quenmark::save_thumbnail

PPC_FUNC_IMPL(sub_820ECD38) {
  using namespace quenmark::save_thumbnail;
  uint32_t number = request_counter.fetch_add(1) + 1;
  // Number 0 means no request, so a wrap from 0xFFFFFFFF takes 1 instead.
  if (number == 0) number = request_counter.fetch_add(1) + 1;
  // Stored before the original runs, while r3 still holds the argument and so that a free during
  // the call can match.
  last_request.store(static_cast<uint64_t>(number) << 32 | ctx.r3.u32);
  __imp__sub_820ECD38(ctx, base);
}

PPC_FUNC_IMPL(sub_8211D878) {
  using namespace quenmark::save_thumbnail;
  const uint32_t thumbnail = LoadGuest32(base, ctx.r3.u32 + 56);
  const uint64_t last = last_request.load();
  const uint32_t request = static_cast<uint32_t>(last >> 32);
  const uint32_t requested_thumbnail = static_cast<uint32_t>(last);
  if (thumbnail == 0 || request == 0) {
    // With no request to compare, the thumbnail's own fields decide. A null thumbnail is not read
    // and goes to the original.
    if (thumbnail != 0 && LoadGuest32(base, thumbnail + 16) == 1 && LoadGuest32(base, thumbnail + 12) != 0) {
      Skip(ctx, base, thumbnail, "still in use");
    } else {
      __imp__sub_8211D878(ctx, base);
    }
    return;
  }
  if (thumbnail != requested_thumbnail) return Skip(ctx, base, thumbnail, "not the thumbnail of the last request");
  if (freed_request.load() == request) return Skip(ctx, base, thumbnail, "freed before its capture");
  if (captured_request.load() == request) return Skip(ctx, base, thumbnail, "already captured for its request");
  __imp__sub_8211D878(ctx, base);
  // A failed capture leaves no mark, so the same request may try again.
  if (ctx.r3.u32 != 1) return;
  captured_request.store(request);
  if (captured_lines.fetch_add(1) + 1 <= kLoggedLines) {
    if (auto* log = Log()) {
      log->info("[quenmark] save thumbnail captured: thumbnail {:08X}, request #{}", thumbnail, request);
    }
  }
}
