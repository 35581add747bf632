// The read-back of one image region: a command list of its own, submitted
// under the next sequence and waited for, into a host-readable buffer.

#include "gpu/vulkan/read_copy.h"
#include "gpu/vulkan/refusal.h"
#include "gpu/vulkan/state.h"

namespace gpu::vulkan {

// The sequence stays 0 until the submit succeeds. A false return with a non-zero sequence
// therefore means the copy reached the queue, but the wait or the invalidate failed.
bool State::ReadImage(VkImage image, SyncState& sync, VkDeviceSize bytes, const VkBufferImageCopy& region,
                      std::uint64_t& sequence, std::shared_ptr<VmaBuffer>& buffer, const char*& reason,
                      VkResult& result) {
  sequence = 0;
  // Work recorded before the read must reach the queue first, in order.
  if (!CloseBatch(reason, result)) return false;
  // Random host access asks VMA for memory the CPU can read back efficiently, since memory meant
  // for sequential writes may be uncached and very slow to read.
  result = Note(CreateVmaBuffer(Allocator(), bytes, VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                                VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT, buffer));
  if (result != VK_SUCCESS) {
    reason = "native-read-buffer";
    return false;
  }
  std::unique_ptr<zuzir::RenderCommandList> list = AcquireCommandList(result);
  if (!list) {
    reason = "native-read-list";
    return false;
  }
  const VkCommandBuffer command_buffer = list->vkCommandBuffer();
  MakeReadCopy(image, sync, region)(command_buffer, buffer->buffer);
  // Waiting for the submission does not by itself make the transfer write visible to the CPU. This
  // barrier, recorded after the copy, does so for the whole buffer.
  VkBufferMemoryBarrier to_host{};
  to_host.sType = VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER;
  to_host.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
  to_host.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
  to_host.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  to_host.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  to_host.buffer = buffer->buffer;
  to_host.size = VK_WHOLE_SIZE;
  vkCmdPipelineBarrier(command_buffer, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 0, nullptr, 1,
                       &to_host, 0, nullptr);
  ++operations;
  result = EndCommandList(*list);
  if (result != VK_SUCCESS) {
    reason = "native-read-close";
    return false;
  }
  bool refused = false;
  if (!SubmitList(command_buffer, result, refused)) {
    reason = refused ? "native-read-refused-after-failure" : "native-read-submit";
    return false;
  }
  sequence = next_sequence - 1;
  // Parked before the wait, so that if it fails the list and the buffer stay alive while the GPU
  // may still use them.
  readbacks.push_back({sequence, std::move(list), buffer});
  if (!completion->AwaitSequence(sequence)) {
    reason = "native-read-wait";
    result = VK_TIMEOUT;
    return false;
  }
  const std::uint64_t completed = CompletedSequence();
  if (completed >= pending_sequence) pending_sequence = 0;
  RetireBatches(completed);
  // Host memory that is not coherent may still hold stale cache lines, so the range is invalidated
  // before a caller reads the mapping.
  result = Note(vmaInvalidateAllocation(Allocator(), buffer->allocation, 0, VK_WHOLE_SIZE));
  if (result != VK_SUCCESS) {
    reason = "native-read-invalidate";
    return false;
  }
  return true;
}

}  // namespace gpu::vulkan
