#pragma once
// Bringing guest texture bytes to the host: an entry's host copy is checked
// against the write tracking and, when stale, every face and level is read
// into converted linear rows and posted to the engine under a new version.
// The title's unlock forces an upload of what the base shows; its texture
// creation registers the header's layout ahead of the first draw.

#include <cstdint>
#include <string>
#include <vector>

#include "gpu/d3d12/backend_records.h"
#include "gpu/resources/texture_registry.h"
#include "vantor/ppc_context.h"

namespace gpu {

// The caller holds the entry's slot mutex.
bool UploadTexture(std::uint8_t* base, TextureEntry& entry, bool force, std::string& reason);
bool ReadTextureLevels(const std::uint8_t* base, const TextureBinding& binding, const TextureRanges& ranges,
                       std::vector<std::vector<std::uint8_t>>& data, std::string& reason);
std::uint64_t HashTextureRanges(const std::uint8_t* base, const TextureRanges& ranges);

struct UnlockUpload {
  std::uint8_t* base = nullptr;
  TextureBinding binding;
  TextureRanges ranges;
};

void NoteUnlock(const PPCContext& context, std::uint8_t* base, std::uint32_t header, std::uint32_t common,
                std::uint32_t address1, std::uint32_t flush1, std::uint32_t address2, std::uint32_t flush2);
void UploadUnlockedTexture(const UnlockUpload& request, std::string& reason);
void NoteTextureHeader(std::uint8_t* base, std::uint32_t header);

// The engine's job of a binding with its level data.
TextureUpload UploadJob(const TextureBinding& binding, std::vector<std::vector<std::uint8_t>> data);

}  // namespace gpu
