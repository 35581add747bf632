// The open batch, its submission under the next fence value, the pools of
// command allocators and upload pages, the retirement of finished work, the
// idle waits and the frame close.

#include <fmt/format.h>

#include "gpu/d3d12/d3d12_backend.h"
#include "gpu/d3d12/refusal.h"
#include "gpu/d3d12/state.h"
#include "gpu/host/failure_channel.h"
#include "gpu/host/measurement.h"
#include "platform/events.h"
#include "platform/process.h"
#include "vantor/thread.h"

namespace gpu::d3d12 {
namespace {

// Starts each later slice of an upload page on a 512-byte boundary, the placement alignment
// Direct3D 12 requires of texture data in a buffer, so one page can serve buffer and texture
// copies alike.
constexpr std::uint64_t kUploadAlignment = 512;
constexpr std::uint64_t kDedicatedPageGranule = 64 * 1024;
// Bounds how much work one command list gathers before CountClosingOperation submits it without
// waiting for a frame close.
constexpr std::uint64_t kClosingOperations = 2048;

// Integer division drops the remainder, so 512 stays 512 while 513 becomes 1024 / 512 * 512 =
// 1024. Zero stays zero, and the granule must not be zero.
std::uint64_t RoundUp(std::uint64_t value, std::uint64_t granule) { return (value + granule - 1) / granule * granule; }

}  // namespace

// Makes the shared list ready to record. The batch is built in a local and moved into open_batch
// only when the list is recording, so a failure on the way leaves batch_open false, and the
// allocator it had taken goes away with the local.
bool State::OpenBatch(const char*& reason, std::uint32_t& hresult) {
  if (batch_open) return true;
  // Runs before an allocator is chosen, so that allocators of finished batches are back in the
  // pool and fewer new ones are made.
  RetireBatches(CompletedValue());
  Batch batch;
  // This is the value the closing signal will carry. It is reserved but not yet consumed:
  // CloseBatch advances the counter only after the signal succeeded.
  batch.fence_value = fence->fenceValue;
  hresult = kEFail;
  // Zero is what target and pending_signal use for "nothing outstanding", and kFenceRemoved is
  // what a removed device reports as its completed value, so neither can mark a batch.
  if (batch.fence_value == 0 || batch.fence_value == kFenceRemoved) {
    reason = "native-batch-fence-exhausted";
    return false;
  }
  ID3D12Device* d3d = device->d3d12Device();
  if (!free_allocators.empty()) {
    batch.allocator = std::move(free_allocators.back());
    free_allocators.pop_back();
  } else {
    if (const HRESULT hr = d3d->CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE_DIRECT,
                                                       IID_PPV_ARGS(batch.allocator.Put()));
        FAILED(hr)) {
      reason = "native-batch-allocator";
      hresult = Unsigned(hr);
      return false;
    }
    ++allocators_created;
  }
  // One list object serves batch after batch. Direct3D 12 lets a closed list be reset while its
  // last submission still executes; only the allocator has to wait for the GPU. A newly created
  // list is already recording and needs no Reset.
  if (list) {
    if (const HRESULT hr = list->Reset(batch.allocator.Get(), nullptr); FAILED(hr)) {
      reason = "native-batch-list-reset";
      hresult = Unsigned(hr);
      return false;
    }
  } else if (const HRESULT hr = d3d->CreateCommandList(0, D3D12_COMMAND_LIST_TYPE_DIRECT, batch.allocator.Get(),
                                                       nullptr, IID_PPV_ARGS(list.Put()));
             FAILED(hr)) {
    reason = "native-batch-list";
    hresult = Unsigned(hr);
    return false;
  }
  hresult = 0;
  open_batch = std::move(batch);
  batch_open = true;
  return true;
}

// Having no open batch counts as success, so callers may close without checking first. The fence
// counters move only after SubmitList has succeeded, which keeps target from naming a value that
// was never signalled.
bool State::CloseBatch(const char*& reason, std::uint32_t& hresult) {
  hresult = 0;
  if (!batch_open) return true;
  // Refusing here leaves the batch open and the list recording. SubmitList asks again under the
  // channel's lock, because a failure can be posted between the two checks.
  if (failures && failures->Failed()) {
    reason = "native-batch-refused-after-failure";
    hresult = kEAbort;
    return false;
  }
  static const int slot = SlotIndex("engine_submit");
  SlotTimer timer(slot);
  // Cleared before Close, so no later call records into a list whose closing failed. On a refusal
  // open_batch keeps its allocator, pages and operation count, which Release reads.
  batch_open = false;
  if (const HRESULT hr = list->Close(); FAILED(hr)) {
    poisoned = true;
    reason = "native-batch-close";
    hresult = Unsigned(hr);
    return false;
  }
  // The counter lives in the fence object, outside the batch. If it moved since OpenBatch, the
  // batch's resources carry a last use that no longer matches the signal, so the state is poisoned
  // instead.
  if (open_batch.fence_value != fence->fenceValue) {
    poisoned = true;
    reason = "native-batch-fence-moved";
    hresult = kEFail;
    return false;
  }
  if (!SubmitList(list.Get(), open_batch.fence_value, hresult)) {
    // SubmitList leaves kEAbort in hresult when the failure channel stopped it before anything was
    // executed. Release then still counts the batch as discarded although batch_open is false.
    refused_after_failure = hresult == kEAbort;
    reason = refused_after_failure ? "native-batch-refused-after-failure" : "native-batch-signal";
    return false;
  }
  // For a batch opened at fence value 7, target becomes 7 and the next batch will open at 8.
  target = open_batch.fence_value;
  ++fence->fenceValue;
  ++batches_closed;
  static const int submissions = CounterIndex("submissions");
  AddCounter(submissions, 1);  // only while diagnostics are on
  // Batches join in rising fence order, which lets RetireBatches stop at the first unfinished one.
  in_flight.push_back(std::move(open_batch));
  open_batch = Batch{};
  if (info_queue) ArchiveClearWarnings();
  return true;
}

// Executes the list and marks its end with a fence signal. hresult starts as kEAbort, so the early
// return under the lock needs no assignment of its own.
bool State::SubmitList(ID3D12GraphicsCommandList* commands, std::uint64_t value, std::uint32_t& hresult) {
  hresult = kEAbort;
  HRESULT signalled = E_FAIL;
  {
    // One hold of the lock covers the check and both queue calls. Without a channel the empty
    // unique_lock owns nothing and its destructor does nothing.
    auto lock = failures ? failures->Lock() : std::unique_lock<std::mutex>();
    if (failures && failures->Failed()) return false;
    // Set before execution and cleared only after a successful signal. If Signal fails, the flag
    // stays set, and Release refuses because no fence value can prove that the work has ended.
    unproved_execution = true;
    ID3D12CommandList* lists[] = {commands};
    queue->d3d12Queue()->ExecuteCommandLists(1, lists);
    signalled = queue->d3d12Queue()->Signal(fence->d3d12Fence(), value);
  }
  hresult = Unsigned(signalled);
  if (FAILED(signalled)) {
    poisoned = true;
    return false;
  }
  unproved_execution = false;
  pending_signal = value;
  return true;
}

void State::RetireBatches(std::uint64_t completed) {
  // kFenceRemoved is the largest 64-bit value, so without this test a removed device would look as
  // if every batch had finished.
  if (completed == kFenceRemoved) return;
  while (!in_flight.empty() && in_flight.front().fence_value <= completed) {
    Batch& batch = in_flight.front();
    // Resetting an allocator is allowed only once the GPU is done with its commands. An allocator
    // whose Reset fails is not pooled and goes away with the batch.
    if (SUCCEEDED(batch.allocator->Reset())) free_allocators.push_back(std::move(batch.allocator));
    for (auto& page : batch.pages) {
      // Dedicated pages stay in the batch and are freed by pop_front, so the pool holds pages of
      // the standard size only and AllocateUpload can take one without comparing sizes.
      if (page->size != kUploadPageBytes) continue;
      page->used = 0;
      free_pages.push_back(std::move(page));
    }
    free_views.insert(free_views.end(), batch.views_to_free.begin(), batch.views_to_free.end());
    in_flight.pop_front();
  }
  SweepRetiredResources(completed);
  SweepRetiredUiTextures(completed);
}

// The 2048th operation closes the batch. After that open_batch is an empty Batch, so a caller must
// store the batch's fence value in its resources before it calls this.
bool State::CountClosingOperation(const char*& reason, std::uint32_t& hresult) {
  ++operations;
  if (++open_batch.operations < kClosingOperations) return true;
  return CloseBatch(reason, hresult);
}

// Hands out mapped upload memory that lives until the open batch retires; a batch must be open,
// since the page is attached to it. With 700 bytes used, a request for 100 rounds up to offset
// 1024 and leaves used at 1124.
bool State::AllocateUpload(std::uint64_t bytes, UploadPage*& page, std::uint64_t& offset, std::uint32_t& hresult) {
  hresult = 0;
  if (!open_batch.pages.empty()) {
    UploadPage& last = *open_batch.pages.back();
    last.used = RoundUp(last.used, kUploadAlignment);
    if (last.used + bytes <= last.size) {
      offset = last.used;
      last.used += bytes;
      page = &last;
      return true;
    }
  }
  std::unique_ptr<UploadPage> next;
  if (bytes <= kUploadPageBytes && !free_pages.empty()) {
    next = std::move(free_pages.back());
    free_pages.pop_back();
  } else {
    next = std::make_unique<UploadPage>();
    next->size = bytes <= kUploadPageBytes ? kUploadPageBytes : RoundUp(bytes, kDedicatedPageGranule);
    const D3D12_HEAP_PROPERTIES heap{D3D12_HEAP_TYPE_UPLOAD, 0, 0, 1, 1};
    D3D12_RESOURCE_DESC desc{};
    desc.Dimension = D3D12_RESOURCE_DIMENSION_BUFFER;
    desc.Width = next->size;
    desc.Height = 1;
    desc.DepthOrArraySize = 1;
    desc.MipLevels = 1;
    desc.Format = DXGI_FORMAT_UNKNOWN;
    desc.SampleDesc = {1, 0};
    desc.Layout = D3D12_TEXTURE_LAYOUT_ROW_MAJOR;
    desc.Flags = D3D12_RESOURCE_FLAG_NONE;
    // Buffers on an upload heap must be created in the GENERIC_READ state and stay in it, so they
    // need no barriers.
    if (const HRESULT hr = device->d3d12Device()->CreateCommittedResource(
            &heap, D3D12_HEAP_FLAG_NONE, &desc, D3D12_RESOURCE_STATE_GENERIC_READ, nullptr,
            IID_PPV_ARGS(next->resource.Put()));
        FAILED(hr)) {
      hresult = Unsigned(hr);
      return false;
    }
    // The empty read range tells the driver that the CPU will not read the memory. The pointer is
    // kept in the page, so a pooled page needs no second Map.
    const D3D12_RANGE nothing{0, 0};
    void* mapped = nullptr;
    if (const HRESULT hr = next->resource->Map(0, &nothing, &mapped); FAILED(hr)) {
      hresult = Unsigned(hr);
      return false;
    }
    next->mapped = static_cast<std::uint8_t*>(mapped);
    next->address = next->resource->GetGPUVirtualAddress();
    ++upload_pages_created;
  }
  next->used = bytes;
  page = next.get();
  offset = 0;
  open_batch.pages.push_back(std::move(next));
  return true;
}

// Waits until the GPU has passed the last submitted batch and then frees what that proves
// finished. An open batch is submitted first only when close_first is set.
bool State::WaitForIdle(bool close_first, std::string& report) {
  static const int slot = SlotIndex("engine_wait_idle");
  SlotTimer timer(slot);
  if (!(owner_thread != 0 && owner_thread == static_cast<std::uint32_t>(quenmark::platform::CurrentThreadId()))) {
    report = R"({"idle":false,"reason":"native-idle-owner"})";
    return false;
  }
  if (close_first) {
    const char* reason = nullptr;
    std::uint32_t hresult = 0;
    if (!CloseBatch(reason, hresult)) {
      report = fmt::format(R"({{"idle":false,"reason":"{}","hresult":{}}})", reason, hresult);
      return false;
    }
  }
  // Zero means nothing was submitted since the last successful wait, so no event is armed.
  const std::uint64_t wanted = target;
  std::uint32_t wait_result = 0;
  if (wanted != 0 && CompletedValue() < wanted) {
    if (FAILED(fence->d3d12Fence()->SetEventOnCompletion(wanted, fence->fenceEvent()))) {
      report = R"({"idle":false,"reason":"native-idle-event"})";
      return false;
    }
    wait_result = quenmark::platform::WaitForEvent(fence->fenceEvent(), kWaitMs).result;
  }
  const std::uint64_t completed = CompletedValue();
  const HRESULT removed = device->d3d12Device()->GetDeviceRemovedReason();
  // The removed marker would also satisfy completed >= wanted, hence its own test. A wait result
  // of 0 is WAIT_OBJECT_0 and also stands for a wait that was not needed.
  const bool idle = SUCCEEDED(removed) && wait_result == 0 && completed >= wanted && completed != kFenceRemoved;
  if (idle) {
    observed_completed = completed;
    target = 0;
    pending_signal = 0;
    std::erase_if(deferred_reads, [&](const DeferredRead& read) { return read.fence_value <= completed; });
    SweepRetiredSurfaces(completed);
    RetireBatches(completed);
    if (info_queue) ArchiveClearWarnings();
  }
  report = fmt::format(
      R"({{"idle":{},"target":{},"observed_completed":{},"wait_result":{},"device_removed_reason":{},)"
      R"("batches_closed":{},"allocators":{},"upload_pages":{}}})",
      idle, idle ? 0 : wanted, completed, wait_result, Unsigned(removed), batches_closed, allocators_created,
      upload_pages_created);
  return idle;
}

bool Backend::WaitIdle(std::string& report) { return state_->WaitForIdle(true, report); }

bool Backend::WaitIdleWithoutSubmit(std::string& report) { return state_->WaitForIdle(false, report); }

// Submits the frame's work and arranges for frame_end to be set once the GPU has finished it,
// without blocking here. target stays 0 on every refusal.
bool Backend::CloseFrame(FrameEndEvent frame_end, std::uint64_t& target, std::string& report) {
  State& s = *state_;
  target = 0;
  if (!s.MayRecord() || !frame_end) return WriteRefusal(report, "closed", "native-frame-owner-or-state", kEFail);
  const char* reason = nullptr;
  std::uint32_t hresult = 0;
  if (!s.CloseBatch(reason, hresult)) return WriteRefusal(report, "closed", reason, hresult);
  s.pipelines->BeginFrame();
  // CloseBatch leaves fenceValue at the next unused value, so one less is the newest signalled
  // one. If no batch was open, this is an earlier submission, or the readiness signal of
  // Initialize.
  const std::uint64_t last = s.fence->fenceValue - 1;
  const std::uint64_t completed = s.CompletedValue();
  if (completed == kFenceRemoved) return WriteRefusal(report, "closed", "native-frame-device-removed", kEFail);
  // Work that is already finished sets the event from the CPU; otherwise the fence does so when it
  // reaches the value.
  if (completed >= last) {
    frame_end->Set();
  } else if (const HRESULT hr = s.fence->d3d12Fence()->SetEventOnCompletion(last, frame_end->native_handle());
             FAILED(hr)) {
    return WriteRefusal(report, "closed", "native-frame-event-on-completion", Unsigned(hr));
  }
  target = last;
  report = fmt::format(R"({{"closed":true,"target":{},"completed":{},"batches_closed":{}}})", last, completed,
                       s.batches_closed);
  return true;
}

}  // namespace gpu::d3d12
