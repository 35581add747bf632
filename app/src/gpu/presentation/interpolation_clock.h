#pragma once
// What swap pacing and the time-step rewrite read of frame interpolation's
// clock: whether interpolation was asked for, whether it is engaged now, the
// display rate it paces at and its status text for the frame meter. The
// interpolation clock defines them; until it is linked, the defaults beside
// this header answer "not interpolating".

#include <cstdint>
#include <string>

namespace gpu::tick {

bool InterpolationRequested();
bool InterpolationEngaged();
std::uint32_t PaceRate();
std::string StatusText();

}  // namespace gpu::tick
