// Random documents as reviewed.toml: the reader must never crash, and every
// record it accepts keeps the rules it checks.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string_view>

#include "reviewed_reader.h"

// Parses the input once. A refusal must carry an error text; an accepted record has its eight site
// addresses checked here, and must then yield a non-empty initializer. A broken rule aborts, which
// the fuzzer reports as a crash.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  gpu::host::ReviewedValues values{};
  std::string error;
  if (!quenmark::tools::ReadReviewedValues(text, values, error)) {
    if (error.empty()) std::abort();
    return 0;
  }
  const std::uint32_t sites[] = {values.creation_lr, values.ring_lr, values.workers_lr, values.flush_lr,
                                 values.gamma_lr,    values.hsio_lr, values.engine_lr,  values.interrupt_lr};
  std::set<std::uint32_t> seen;
  for (const std::uint32_t site : sites) {
    // The insert comes last and returns false in second for an address already seen. The highest
    // address that passes is 0x826BFFFC.
    if (site % 4 != 0 || site < 0x82000000u || site >= 0x826C0000u || !seen.insert(site).second) std::abort();
  }
  if (values.flush_lr != 0x8213EE60u || quenmark::tools::ReviewedInitializer(values).empty()) std::abort();
  return 0;
}
