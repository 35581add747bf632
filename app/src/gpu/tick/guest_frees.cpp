#include "gpu/tick/guest_frees.h"

namespace gpu::tick {

// Placeholder: frame interpolation comes with presentation and pacing; until
// then nothing collects and a free needs no note.
void NoteGuestFree(uint32_t) {}

}  // namespace gpu::tick
