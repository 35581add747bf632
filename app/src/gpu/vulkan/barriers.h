#pragma once
// Access tracking of images and buffers and the narrowest barrier a new use
// needs: per resource, the layout and the stages and accesses of the last
// write and of the reads since.

#include <volk.h>

#include <cstdint>

namespace gpu::vulkan {

struct SyncState {
  std::uint32_t layout = 0;  // VkImageLayout; 0 (undefined) for buffers
  std::uint32_t write_stages = 0;
  std::uint32_t visible_stages = 0;
  std::uint32_t read_stages = 0;
  std::uint32_t write_access = 0;
  std::uint32_t visible_accesses = 0;
};

struct AccessTarget {
  std::uint32_t layout;
  std::uint32_t stages;
  std::uint32_t access;
};

inline constexpr std::uint32_t kWriteAccessBits = 0x15540;

inline constexpr AccessTarget kTransferDestination{VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 0x1000, 0x1000};
inline constexpr AccessTarget kTransferSource{VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, 0x1000, 0x800};
inline constexpr AccessTarget kShaderRead{VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, 0x88, 0x20};
inline constexpr AccessTarget kColorTarget{VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, 0x400, 0x180};
inline constexpr AccessTarget kDepthTarget{VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL, 0x300, 0x600};
inline constexpr AccessTarget kBufferTransferDestination{0, 0x1000, 0x1000};
inline constexpr AccessTarget kVertexInput{0, 0x4, 0x6};

// Records the barrier that brings `image` from its tracked state to `target`
// (none when a read in the same layout is already covered) and updates the
// tracked state. Discarding transitions from the undefined layout.
void ImageBarrier(VkCommandBuffer command_buffer, VkImage image, VkImageAspectFlags aspect, SyncState& state,
                  const AccessTarget& target, bool discard);
// Whether ImageBarrier / BufferBarrier would record a barrier for `target`.
bool ImageBarrierNeeded(const SyncState& state, const AccessTarget& target, bool discard);
bool BufferBarrierNeeded(const SyncState& state, const AccessTarget& target);
// The same for a whole buffer, without layouts.
void BufferBarrier(VkCommandBuffer command_buffer, VkBuffer buffer, SyncState& state, const AccessTarget& target);

}  // namespace gpu::vulkan
