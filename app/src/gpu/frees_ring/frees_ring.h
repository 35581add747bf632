// The ring of the last 1024 guest frees that crash dumps show.
#pragma once

#include <cstdint>

namespace gpu {

// Notes one guest free: the free's r3, r4, r5, r6, its return address and the
// guest thread id.
void RecordGuestFree(uint32_t r3, uint32_t r4, uint32_t r5, uint32_t r6, uint32_t return_address,
                     uint32_t thread_id);

}  // namespace gpu
