/*
 * Turns the target aspect into a projection factor and writes it over the title's constant in
 * guest memory. The word must first hold the shipped factor or the last one written here; anything
 * else is left alone. Remembering the written bits lets later calls change the factor again or
 * bring back 0.5625.
 */
#include "ultrawide/ultrawide.h"

#include <atomic>
#include <bit>
#include <cmath>

#include <vantor/byte_order.h>
#include <vantor/logging.h>
#include <vantor/memory.h>

#include "ultrawide/ultrawide_settings.h"

namespace quenmark::ultrawide {
namespace {

// The single-precision value of 16/9, widened, plus 0.01: aspects up to this
// keep the shipped factor.
constexpr double kWidestSixteenByNine = 1.7877777910232544;
constexpr double kMaxAspect = 8.0;

std::atomic<uint32_t> last_written_bits{kShippedFactorBits};

spdlog::logger* Log() { return vantor::GetLoggerRaw(vantor::RegisterLogCategory("core")); }

}  // namespace

uint32_t LastWrittenFactorBits() { return last_written_bits.load(); }

void ApplyTargetAspect(uint8_t* base) { UpdateUltrawideProjectionFactor(base); }

void UpdateUltrawideProjectionFactor(uint8_t* base) {
  if (!base) return;
  const double aspect = TargetAspect().load();
  // NaN needs the isfinite test, since it passes both comparisons. 0 is valid and selects the
  // shipped factor.
  if (!std::isfinite(aspect) || aspect < 0.0 || aspect > kMaxAspect) {
    if (auto* log = Log()) log->warn("[quenmark] ultrawide: invalid target aspect {:.4f}", aspect);
    return;
  }
  // 2.3889 gives about 0.4186. 1.7778 lies under the limit and gives exactly 0.5625, not its
  // slightly different reciprocal.
  const float factor = aspect <= kWidestSixteenByNine ? 0.5625f : 1.0f / static_cast<float>(aspect);
  const uint32_t factor_bits = std::bit_cast<uint32_t>(factor);
  uint8_t* address = base + kProjectionConstantAddress;
  auto* word = reinterpret_cast<std::atomic<uint32_t>*>(address);
  static_assert(sizeof(std::atomic<uint32_t>) == 4 && std::atomic<uint32_t>::is_always_lock_free);
  // Guest words are big-endian: swapped here to compare, and swapped again for the store.
  const uint32_t found = vantor::byte_swap(word->load());
  const uint32_t last = last_written_bits.load();
  if (found != kShippedFactorBits && found != last) {
    if (auto* log = Log()) {
      log->error("[quenmark] ultrawide: projection constant mismatch at {:08X} (expected {:08X} or {:08X}, found {:08X})",
                 kProjectionConstantAddress, kShippedFactorBits, last, found);
    }
    return;
  }
  // Nothing to write, so the page's protection stays untouched.
  if (found == factor_bits) return;
  vantor::memory::PageAccess previous = vantor::memory::PageAccess::kNoAccess;
  if (!vantor::memory::Protect(address, 4, vantor::memory::PageAccess::kReadWrite, &previous)) {
    if (auto* log = Log()) log->error("[quenmark] ultrawide: cannot make projection page writable");
    return;
  }
  // The title reads the constant concurrently: one aligned 32-bit store.
  word->store(vantor::byte_swap(factor_bits));
  // The new factor is already in place, so a failure here only warns and the bits are still
  // recorded below.
  if (!vantor::memory::Protect(address, 4, previous, nullptr)) {
    if (auto* log = Log()) log->warn("[quenmark] ultrawide: cannot restore projection page protection");
  }
  // Recorded only after the store; a call that fails earlier keeps the old bits as the accepted
  // value.
  last_written_bits.store(factor_bits);
  if (auto* log = Log()) {
    log->info("[quenmark] ultrawide: projection factor updated to {:.6f} (target aspect {:.4f})", factor, aspect);
  }
}

}  // namespace quenmark::ultrawide
