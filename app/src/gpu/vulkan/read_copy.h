#pragma once
// The command a read-back records: bring the image to transfer source and copy
// one region of it into the read-back buffer.

#include <volk.h>

#include <functional>

#include "gpu/vulkan/barriers.h"

namespace gpu::vulkan {

using ReadCopy = std::function<void(VkCommandBuffer, VkBuffer)>;

// Captures the three by reference: they must outlive the recording.
ReadCopy MakeReadCopy(const VkImage& image, SyncState& sync, const VkBufferImageCopy& region);

}  // namespace gpu::vulkan
