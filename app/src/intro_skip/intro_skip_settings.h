// The setting that skips the title's three boot intro videos.
#pragma once

#include <atomic>

namespace quenmark::intro_skip {

// The value of "skip_intro_videos" (false until the configuration is applied).
// Written by the settings registry, read by the open hook on guest threads.
std::atomic<bool>& SkipIntroVideos();

}  // namespace quenmark::intro_skip
