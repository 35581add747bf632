#pragma once
// A seam of this stand-in, not of VMA: the allocations of every allocator of
// the process that are not yet freed, so a test can prove a release complete.

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

uint64_t vmaStandinLiveAllocations(void);

#ifdef __cplusplus
}
#endif
