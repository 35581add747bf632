// The save-thumbnail guard: the title's capture of a save thumbnail runs at
// most once per request, and never for a thumbnail that is stale, already
// freed or already captured.
#pragma once

#include <cstdint>

#include <vantor/ppc_context.h>

namespace quenmark::save_thumbnail {

// Told of every guest free (by the free hook) with the freed block's address.
void NoteGuestFree(uint32_t address);

// For tests: the next request gets number value + 1 (so the counter's wrap
// over 0 can be reached).
void SetRequestCounterForTesting(uint32_t value);

}  // namespace quenmark::save_thumbnail

// The hooks bound at the title's request and capture routines, and at its
// routine that frees a memory block.
PPC_EXTERN_FUNC(sub_820ECD38);
PPC_EXTERN_FUNC(sub_8211D878);
PPC_EXTERN_FUNC(sub_820C0018);
