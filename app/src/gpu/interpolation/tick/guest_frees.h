// Frame interpolation's list of guest blocks freed while it collects
// transforms, so no recorded object outlives its memory.
#pragma once

#include <cstdint>

namespace gpu::tick {

// Notes the guest address of a block about to be freed (any guest thread).
void NoteGuestFree(std::uint32_t address);

}  // namespace gpu::tick
