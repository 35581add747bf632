/*
 * Decides from the tracked state of an image or buffer whether the next access must wait, and
 * records a pipeline barrier if so. The two Needed functions only answer the question;
 * ImageBarrier and BufferBarrier also advance the state, so they must be called in the order in
 * which the accesses are recorded. One state stands for the whole resource, which is why the
 * barriers span all mips and layers or the whole buffer.
 */
#include "gpu/vulkan/barriers.h"

namespace gpu::vulkan {
namespace {

bool Writes(const AccessTarget& target) { return (target.access & kWriteAccessBits) != 0; }

bool ReadNeedsBarrier(const SyncState& state, const AccessTarget& target) {
  // Without an earlier write, reads have nothing to wait for, whatever their stage.
  if (state.write_stages == 0) return false;
  return (target.stages & ~state.visible_stages) != 0 || (target.access & ~state.visible_accesses) != 0;
}

struct Source {
  bool needed = false;
  std::uint32_t stages = 0;
  std::uint32_t access = 0;
};

// A write or a layout change waits for everything before it and becomes the new last write.
Source FullBarrier(SyncState& state, const AccessTarget& target, std::uint32_t layout) {
  // Earlier reads add only their stages: a write must wait for them to finish, but they leave no
  // data to make available.
  Source source{true, state.read_stages | state.write_stages, state.write_access};
  // Vulkan's original barrier call needs a source stage; on first use the top of the pipe waits
  // for nothing.
  if (source.stages == 0) source.stages = VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT;
  const bool read = !Writes(target);
  state.layout = layout;
  // A layout change is a write even when the target only reads. After a change for a fragment
  // read, a compute read finds the fragment stage here and waits for it, with access 0.
  state.write_stages = target.stages;
  state.write_access = target.access & kWriteAccessBits;
  state.visible_stages = read ? target.stages : 0;
  state.read_stages = read ? target.stages : 0;
  state.visible_accesses = read ? target.access : 0;
  return source;
}

// A read adds its stages; it waits only for a write it has not seen yet.
Source ReadBarrier(SyncState& state, const AccessTarget& target) {
  const bool needed = ReadNeedsBarrier(state, target);
  // Noted even when no barrier is needed, because the next write has to wait for this read too.
  state.read_stages |= target.stages;
  if (!needed) return {};
  Source source{true, state.write_stages, state.write_access};
  // Added to the masks, so readers that already saw the write need no second barrier.
  state.visible_stages |= target.stages;
  state.visible_accesses |= target.access;
  return source;
}

}  // namespace

bool ImageBarrierNeeded(const SyncState& state, const AccessTarget& target, bool discard) {
  // Must stay the same condition as the choice in ImageBarrier, or the answer and the recorded
  // barrier would disagree.
  if (discard || Writes(target) || state.layout != target.layout) return true;
  return ReadNeedsBarrier(state, target);
}

bool BufferBarrierNeeded(const SyncState& state, const AccessTarget& target) {
  return Writes(target) || ReadNeedsBarrier(state, target);
}

void ImageBarrier(VkCommandBuffer command_buffer, VkImage image, VkImageAspectFlags aspect, SyncState& state,
                  const AccessTarget& target, bool discard) {
  // Read before FullBarrier overwrites state.layout. The undefined layout lets the driver drop the
  // old contents.
  const std::uint32_t old_layout = discard ? 0u : state.layout;  // 0: undefined
  const Source source = (discard || Writes(target) || state.layout != target.layout)
                            ? FullBarrier(state, target, target.layout)
                            : ReadBarrier(state, target);
  if (!source.needed) return;
  VkImageMemoryBarrier barrier{};
  barrier.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
  barrier.srcAccessMask = source.access;
  barrier.dstAccessMask = target.access;
  barrier.oldLayout = static_cast<VkImageLayout>(old_layout);
  barrier.newLayout = static_cast<VkImageLayout>(target.layout);
  barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  barrier.image = image;
  barrier.subresourceRange = {aspect, 0, VK_REMAINING_MIP_LEVELS, 0, VK_REMAINING_ARRAY_LAYERS};
  vkCmdPipelineBarrier(command_buffer, source.stages, target.stages, 0, 0, nullptr, 0, nullptr, 1, &barrier);
}

void BufferBarrier(VkCommandBuffer command_buffer, VkBuffer buffer, SyncState& state, const AccessTarget& target) {
  const Source source = Writes(target) ? FullBarrier(state, target, 0) : ReadBarrier(state, target);
  if (!source.needed) return;
  VkBufferMemoryBarrier barrier{};
  barrier.sType = VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER;
  barrier.srcAccessMask = source.access;
  barrier.dstAccessMask = target.access;
  barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  barrier.buffer = buffer;
  barrier.offset = 0;
  barrier.size = VK_WHOLE_SIZE;
  vkCmdPipelineBarrier(command_buffer, source.stages, target.stages, 0, 0, nullptr, 1, &barrier, 0, nullptr);
}

}  // namespace gpu::vulkan
