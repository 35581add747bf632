// The open batch, its submission under the next sequence, the pools of command
// lists and upload pages, the retirement of finished work, and the idle wait.

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "gpu/host/failure_channel.h"
#include "gpu/vulkan/draw_resource_cache.h"
#include "gpu/vulkan/measure.h"
#include "gpu/vulkan/refusal.h"
#include "gpu/vulkan/state.h"
#include "vantor/thread.h"

namespace gpu::vulkan {
namespace {

// AllocateUpload starts a further allocation within a page at a multiple of this, so a few bytes
// can use up 512.
constexpr std::uint64_t kUploadAlignment = 512;
constexpr std::uint64_t kBatchOperationLimit = 2048;
constexpr std::uint64_t kDedicatedPageGranule = 64 * 1024;
constexpr VkBufferUsageFlags kUploadUsage = 0x200D1;  // transfer source, uniform, index, vertex, device address

// Divides rather than masks, so the granule need not be a power of two but must not be zero:
// RoundUp(700, 512) is 1211 / 512 * 512 = 1024, and a value already on a multiple stays as it is.
std::uint64_t RoundUp(std::uint64_t value, std::uint64_t granule) { return (value + granule - 1) / granule * granule; }

}  // namespace

bool State::OnOwnerThread() const {
  return initialized != 0 && owner_thread == vantor::thread::current_thread_system_id();
}

// unproved_execution is raised around vkQueueSubmit and stays raised when that call fails, so
// recording stops once it is unknown what the queue took.
bool State::MayRecord() const { return OnOwnerThread() && poisoned == 0 && unproved_execution == 0; }

// Freed ids come back through RetireBatches once the work that used them has completed; a new
// number is taken only when none is free.
std::uint32_t State::AllocateView() {
  if (!free_view_ids.empty()) {
    const std::uint32_t id = free_view_ids.back();
    free_view_ids.pop_back();
    return id;
  }
  return next_view_id++;
}

// Reused lists come from RetireBatches, so the GPU has finished with them before
// vkBeginCommandBuffer starts them over. The list returned is already recording; null comes with
// the cause in result.
std::unique_ptr<zuzir::RenderCommandList> State::AcquireCommandList(VkResult& result) {
  std::unique_ptr<zuzir::RenderCommandList> list;
  if (!free_command_lists.empty()) {
    list = std::move(free_command_lists.back());
    free_command_lists.pop_back();
  } else {
    list = queue ? queue->createCommandList() : nullptr;
    if (!list || list->vkCommandBuffer() == VK_NULL_HANDLE) {
      result = VK_ERROR_INITIALIZATION_FAILED;
      return nullptr;
    }
    ++command_lists;
  }
  VkCommandBufferBeginInfo begin{};
  begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
  begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  result = Note(vkBeginCommandBuffer(list->vkCommandBuffer(), &begin));
  if (result != VK_SUCCESS) return nullptr;
  return list;
}

VkResult State::EndCommandList(zuzir::RenderCommandList& list) {
  // The render pass tracked by State belongs to the open batch, so ending any other list must
  // leave it alone. Vulkan does not allow a command buffer to end inside a render pass.
  if (&list == open_batch.list.get()) EndOpenRenderPass();
  list.endRenderPass();
  list.setFramebuffer(nullptr);
  return Note(vkEndCommandBuffer(list.vkCommandBuffer()));
}

bool State::OpenBatch(const char*& reason, VkResult& result) {
  result = VK_SUCCESS;
  if (batch_open) return true;
  // Retiring first lets the new batch pick up the lists, pages and view ids of work that has just
  // finished.
  RetireBatches(CompletedSequence());
  if (next_sequence == std::numeric_limits<std::uint64_t>::max()) {
    reason = "native-batch-sequence-exhausted";
    result = VK_ERROR_UNKNOWN;
    return false;
  }
  // A batch whose close failed is never in flight: it goes here with its list.
  Batch batch;
  // The number is assumed before submission, because resources are stamped with it as their last
  // use while the batch is still being recorded.
  batch.sequence = next_sequence;
  batch.list = AcquireCommandList(result);
  if (!batch.list) {
    reason = "native-batch-list";
    return false;
  }
  open_batch = std::move(batch);
  batch_open = 1;
  return true;
}

bool State::CloseBatch(const char*& reason, VkResult& result) {
  result = VK_SUCCESS;
  if (!batch_open) return true;
  // Checked before batch_open is cleared: the batch stays open here, and each later close is
  // refused in the same way.
  if (failures && failures->Failed()) {
    reason = "native-batch-refused-after-failure";
    result = VK_ERROR_UNKNOWN;
    return false;
  }
  static const int slot = SlotIndex("engine_submit");
  SlotTimer timer(slot);
  batch_open = 0;
  result = EndCommandList(*open_batch.list);
  if (result != VK_SUCCESS) {
    poisoned = 1;
    reason = "native-batch-close";
    return false;
  }
  // SubmitList advances next_sequence. Had another submission gone out since OpenBatch, the last
  // uses stamped with this batch's number would name the wrong work, and resources could be
  // released too early.
  if (open_batch.sequence != next_sequence) {
    poisoned = 1;
    reason = "native-batch-sequence-moved";
    result = VK_ERROR_UNKNOWN;
    return false;
  }
  // Host writes must be flushed before the submission that reads them, as the memory may not be
  // coherent. Only the used front part of each page matters.
  for (const UploadRange& upload : open_batch.uploads) {
    result = Note(vmaFlushAllocation(Allocator(), upload.page->allocation, 0, upload.used));
    if (result != VK_SUCCESS) {
      poisoned = 1;
      reason = "native-batch-upload-flush";
      return false;
    }
  }
  bool refused = false;
  if (!SubmitList(open_batch.list->vkCommandBuffer(), result, refused)) {
    batch_refused = refused ? 1 : 0;
    reason = refused ? "native-batch-refused-after-failure" : "native-batch-submit";
    return false;
  }
  batch_refused = 0;
  ++batches_closed;
  // Only submitted batches get here, appended in rising sequence, which lets RetireBatches stop at
  // the first unfinished one.
  batches_in_flight.push_back(std::move(open_batch));
  open_batch = Batch{};
  return true;
}

// Submits one command buffer, or none when the handle is null; the fence and any semaphore are
// still signalled then. A refusal means nothing reached the queue, so it does not poison the
// state, unlike a failed fence or submit.
bool State::SubmitList(VkCommandBuffer command_buffer, VkResult& result, bool& refused) {
  refused = false;
  VkFence fence = VK_NULL_HANDLE;
  if (!completion || !completion->AcquireFence(fence, result)) {
    if (!completion) result = VK_ERROR_UNKNOWN;
    Note(result);
    poisoned = 1;
    return false;
  }
  VkSubmitInfo submit{};
  submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
  submit.commandBufferCount = command_buffer != VK_NULL_HANDLE ? 1 : 0;
  submit.pCommandBuffers = &command_buffer;
  submit.signalSemaphoreCount = signal_semaphore != VK_NULL_HANDLE ? 1 : 0;
  submit.pSignalSemaphores = &signal_semaphore;
  result = VK_ERROR_UNKNOWN;
  const std::uint64_t sequence = next_sequence;
  {
    // No submission may follow a failure latched by any thread.
    auto failure_lock = failures->Lock();
    if (failures->Failed()) {
      failure_lock.unlock();
      completion->ReleaseFence(fence);
      refused = true;
      return false;
    }
    // Raised before the call and lowered only after success, so a failed submit leaves MayRecord
    // false.
    unproved_execution = 1;
    {
      std::lock_guard queue_lock(queue->mutex());
      result = vkQueueSubmit(queue->vkQueue(), 1, &submit, fence);
    }
    // Still under the failure lock, so the fence is queued with the worker before another thread
    // can latch a failure.
    if (result == VK_SUCCESS) completion->Submit(sequence, fence);
  }
  if (result != VK_SUCCESS) {
    completion->ReleaseFence(fence);
    Note(result);
    poisoned = 1;
    return false;
  }
  unproved_execution = 0;
  // The semaphore and the sequence number are used up only by a successful submission; clearing
  // the handle keeps the next one from signalling the same semaphore again.
  signal_semaphore = VK_NULL_HANDLE;
  pending_sequence = sequence;
  ++next_sequence;
  static const int submissions = CounterIndex("submissions");
  AddCounter(submissions, 1);  // only while diagnostics are on
  return true;
}

// Takes back everything whose sequence is at most `completed`. With batches 6, 7 and 8 in flight
// and 7 completed, 6 and 7 are retired and 8 stays.
void State::RetireBatches(std::uint64_t completed) {
  while (!batches_in_flight.empty() && batches_in_flight.front().sequence <= completed) {
    Batch& batch = batches_in_flight.front();
    // At most four caches are kept for reuse; a further one is destroyed with its batch.
    if (batch.resources && free_resource_caches.size() < 4) {
      batch.resources->Reset();
      free_resource_caches.push_back(std::move(batch.resources));
    }
    if (batch.list) free_command_lists.push_back(std::move(batch.list));
    for (UploadRange& upload : batch.uploads) {
      // Larger dedicated pages are not pooled and go away with the batch.
      if (upload.page && upload.page->size == kUploadPageBytes) {
        upload.used = 0;
        free_upload_pages.push_back(std::move(upload));
      }
    }
    free_view_ids.insert(free_view_ids.end(), batch.views_to_free.begin(), batch.views_to_free.end());
    batches_in_flight.pop_front();
  }
  for (auto it = readbacks.begin(); it != readbacks.end();) {
    if (it->sequence <= completed) {
      if (it->list) free_command_lists.push_back(std::move(it->list));
      it = readbacks.erase(it);
    } else {
      ++it;
    }
  }
  // Moves entries still in use to the front in their old order, calls `released` on the rest and
  // then erases them. The lists need not be sorted by last use.
  const auto sweep = [completed](auto& retired, auto&& released) {
    auto keep = std::stable_partition(retired.begin(), retired.end(),
                                      [completed](const auto& entry) { return entry.last_use > completed; });
    for (auto it = keep; it != retired.end(); ++it) released(*it);
    retired.erase(keep, retired.end());
  };
  sweep(retired_surfaces, [](SurfaceEntry&) {});
  sweep(retired_textures, [this](ImageEntry& entry) {
    if (entry.view_id != 0) free_view_ids.push_back(entry.view_id);
    ++textures_released;
  });
  sweep(retired_sampled, [this](ImageEntry& entry) {
    if (entry.view_id != 0) free_view_ids.push_back(entry.view_id);
    ++sampled_released;
  });
  sweep(retired_buffers, [this](BufferEntry&) { ++buffers_released; });
  sweep(retired_ui_textures, [](UiTexture&) {});
}

// Bump allocation in the batch's last page, else a pooled or new page. With 700 bytes used, a
// request for 100 starts at 1024 and leaves used at 1124. The returned page is an element of
// open_batch.uploads, so finish with it before allocating again or closing the batch.
bool State::AllocateUpload(std::uint64_t bytes, UploadRange*& page, std::uint64_t& offset, VkResult& result) {
  result = VK_SUCCESS;
  if (!open_batch.uploads.empty()) {
    UploadRange& last = open_batch.uploads.back();
    const std::uint64_t start = RoundUp(last.used, kUploadAlignment);
    // The first test keeps the unsigned subtraction from wrapping when rounding has moved start
    // past the end of the page.
    if (start <= last.page->size && bytes <= last.page->size - start) {
      last.used = start + bytes;
      page = &last;
      offset = start;
      return true;
    }
  }
  UploadRange range;
  if (bytes <= kUploadPageBytes && !free_upload_pages.empty()) {
    range = std::move(free_upload_pages.back());
    free_upload_pages.pop_back();
  } else {
    const std::uint64_t size = bytes <= kUploadPageBytes ? kUploadPageBytes : RoundUp(bytes, kDedicatedPageGranule);
    result = Note(CreateVmaBuffer(Allocator(), size, kUploadUsage, VMA_ALLOCATION_CREATE_HOST_ACCESS_SEQUENTIAL_WRITE_BIT,
                                  range.page));
    if (result != VK_SUCCESS) return false;
    if (range.page->mapped == nullptr) {
      range.page.reset();
      result = VK_ERROR_MEMORY_MAP_FAILED;
      return false;
    }
    VkBufferDeviceAddressInfo address{};
    address.sType = VK_STRUCTURE_TYPE_BUFFER_DEVICE_ADDRESS_INFO;
    address.buffer = range.page->buffer;
    // Queried once per buffer; the address stays in the range when the page goes through the pool.
    range.address = vkGetBufferDeviceAddress(device->vkDevice(), &address);
    ++upload_pages;
  }
  range.used = bytes;
  open_batch.uploads.push_back(std::move(range));
  page = &open_batch.uploads.back();
  offset = 0;
  return true;
}

// The 2048th operation submits the batch, so callers must finish with open_batch, its list and its
// pages before this call.
bool State::CountRecorded(const char*& reason, VkResult& result) {
  ++operations;
  if (++open_batch.operations < kBatchOperationLimit) return true;
  return CloseBatch(reason, result);
}

// Without close_first, an open batch is left alone and only submitted work is waited for.
bool State::WaitForIdle(bool close_first, std::string& report) {
  static const int slot = SlotIndex("engine_wait_idle");
  SlotTimer timer(slot);
  if (!OnOwnerThread()) {
    report = R"({"idle":false,"reason":"native-idle-owner"})";
    return false;
  }
  if (close_first) {
    const char* reason = nullptr;
    VkResult result = VK_SUCCESS;
    if (!CloseBatch(reason, result)) return WriteOutcomeRefusal(report, "idle", reason, result);
  }
  const std::uint64_t target = pending_sequence;
  bool waited = true;
  // Zero means nothing was submitted since the last successful idle wait.
  if (target != 0) waited = completion->AwaitSequence(target);
  const std::uint64_t completed = CompletedSequence();
  const bool idle = waited && completed >= target && device_lost == 0;
  if (idle) {
    pending_sequence = 0;
    RetireBatches(completed);
  }
  report = fmt::format(
      R"({{"idle":{},"target":{},"observed_completed":{},"waited":{},"device_lost":{},"batches_closed":{},)"
      R"("command_lists":{},"upload_pages":{}}})",
      idle, pending_sequence, completed, waited, device_lost != 0, batches_closed, command_lists, upload_pages);
  return idle;
}

}  // namespace gpu::vulkan
