#pragma once
// Identity of a start draw's request: the SHA-256 of everything a backend
// draws from (the colour target key excepted, so a re-targeted copy keeps the
// digest), and a short JSON summary of its content.

#include <cstdint>
#include <string>

#include "gpu/host/draw_request.h"

namespace gpu {

// 64 lower-case hex digits.
std::string StartRequestDigest(const DrawRequest& request);
// One JSON object: fence, shader names and module digests, streams, indices,
// constants and textures.
std::string StartRequestJson(const DrawRequest& request, std::uint64_t fence);

}  // namespace gpu
