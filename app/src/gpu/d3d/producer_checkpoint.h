#pragma once
// The title's producer routine (32 call sites): every call is counted, and its
// call from the reviewed return address is a checkpoint that marks the calling
// thread for the start probe; the first checkpoint of the process takes the
// pending inline draw. The title's routine always runs.

#include <cstdint>

#include "vantor/ppc_context.h"

namespace gpu {

inline constexpr std::uint32_t kProducerCheckpointReturn = 0x82108330;

struct ProducerMark {
  std::uint64_t call = 0;
  std::uint64_t arrival = 0;
  std::uint64_t thread_call = 0;
  std::uint32_t r3 = 0, r4 = 0, r5 = 0, r1 = 0;
  bool taken_by_this_draw = false;
};

// The calling thread's mark.
ProducerMark& CurrentProducerMark();
std::uint64_t ProducerCalls();
std::uint64_t ProducerArrivals();

void ProducerCheckpointHook(PPCContext& ctx, std::uint8_t* base, PPCFunc* translated);

}  // namespace gpu
