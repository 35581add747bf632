// Skipping the title's three boot intro videos: the hook on the title's
// routine that opens a file by name makes the open of exactly those files fail
// the way the title's own routine fails, so the title goes straight on.
#pragma once

#include <cstdint>
#include <string>

#include <vantor/ppc_context.h>

namespace quenmark::intro_skip {

// Makes the in-game settings decide for the rest of the process (skip or not),
// in place of the "skip_intro_videos" setting.
void SetOverride(bool skip);

// Whether an open of this file name (already cut and lower-cased) is skipped:
// its base name, after the last '\' or '/', is one of the three videos.
bool IsIntroVideo(const std::string& lower_name);

}  // namespace quenmark::intro_skip

// The hook bound at the title's open-by-name routine.
PPC_EXTERN_FUNC(sub_822DCA80);
