// The three read-backs: an own texture, one level of a sampled copy, and a
// single-sampled colour surface after the fence of its last use.

#include <fmt/format.h>

#include <cstring>

#include "gpu/d3d12/d3d12_backend.h"
#include "gpu/d3d12/refusal.h"
#include "gpu/d3d12/state.h"
#include "platform/events.h"

namespace gpu::d3d12 {
namespace {

// The strings fill ReadReasons by position, so their order must match the fields ReadBack picks
// from: buffer, allocator, list, close, fence_exhausted, refused, signal, wait, map. ReadTexture
// and ReadSampled share this set.
constexpr ReadReasons kTextureReasons{"native-read-buffer",         "native-read-allocator",
                                      "native-read-list",           "native-read-close",
                                      "native-read-fence-exhausted", "native-read-refused-after-failure",
                                      "native-read-signal",         "native-read-wait",
                                      "native-read-map"};
// Same field order as above. The separate prefix lets a report tell a failed surface read from a
// texture read, though both run through ReadBack.
constexpr ReadReasons kSurfaceReasons{"native-read-surface-buffer",
                                      "native-read-surface-allocator",
                                      "native-read-surface-list",
                                      "native-read-surface-close",
                                      "native-read-surface-fence-exhausted",
                                      "native-read-surface-refused-after-failure",
                                      "native-read-surface-signal",
                                      "native-read-surface-wait-idle",
                                      "native-read-surface-map"};

// Returns false so that a caller can refuse in one return statement. The reason goes into the JSON
// unescaped, so it has to be a plain code. The doubled braces print as single ones, as in
// {"read":false,"reason":"native-read-map","key":7,"hresult":2147500037}.
bool ReadRefusal(std::string& report, std::string_view reason, std::uint32_t key, std::uint32_t hresult) {
  report = fmt::format(R"({{"read":false,"reason":"{}","key":{},"hresult":{}}})", reason, key, hresult);
  return false;
}

}  // namespace

// Copies one subresource into a CPU-readable buffer with a command list of its own, waits for the
// GPU, and packs the rows into result.bytes. The references state and last_use belong to the
// caller's record and are updated here, so the record stays in step with the GPU. On failure,
// reason and hresult say which step refused.
bool State::ReadBack(ID3D12Resource* resource, UINT subresource, D3D12_RESOURCE_STATES& state,
                     std::uint64_t& last_use, const ReadReasons& reasons, ReadResult& result, const char*& reason,
                     std::uint32_t& hresult) {
  ID3D12Device* d3d = device->d3d12Device();
  const D3D12_RESOURCE_DESC desc = resource->GetDesc();
  UINT64 total = 0;
  // The base offset is 0, and total covers the padded layout that the copy needs. RowPitch is
  // rounded up to 256 bytes while row_bytes is not: a 100x50 RGBA8 texture gives row_bytes 400,
  // RowPitch 512 and total 49 * 512 + 400 = 25488.
  d3d->GetCopyableFootprints(&desc, subresource, 1, 0, &result.footprint, &result.rows, &result.row_bytes, &total);
  DeferredRead read;
  const D3D12_HEAP_PROPERTIES heap{D3D12_HEAP_TYPE_READBACK, 0, 0, 1, 1};
  D3D12_RESOURCE_DESC buffer{};
  buffer.Dimension = D3D12_RESOURCE_DIMENSION_BUFFER;
  buffer.Width = total;
  buffer.Height = 1;
  buffer.DepthOrArraySize = 1;
  buffer.MipLevels = 1;
  buffer.SampleDesc = {1, 0};
  buffer.Layout = D3D12_TEXTURE_LAYOUT_ROW_MAJOR;
  const auto fail = [&](const char* why, HRESULT hr) {
    reason = why;
    hresult = Unsigned(hr);
    return false;
  };
  // Direct3D 12 requires a buffer on a readback heap to be created in COPY_DEST and to stay there,
  // so this buffer never gets a barrier.
  if (const HRESULT hr = d3d->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &buffer,
                                                      D3D12_RESOURCE_STATE_COPY_DEST, nullptr,
                                                      IID_PPV_ARGS(read.buffer.Put()));
      FAILED(hr)) {
    return fail(reasons.buffer, hr);
  }
  if (const HRESULT hr = d3d->CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE_DIRECT, IID_PPV_ARGS(read.allocator.Put()));
      FAILED(hr)) {
    return fail(reasons.allocator, hr);
  }
  if (const HRESULT hr = d3d->CreateCommandList(0, D3D12_COMMAND_LIST_TYPE_DIRECT, read.allocator.Get(), nullptr,
                                                IID_PPV_ARGS(read.list.Put()));
      FAILED(hr)) {
    return fail(reasons.list, hr);
  }
  // A transition whose before and after states are equal is invalid, so a resource already in
  // COPY_SOURCE skips it. The barrier covers all subresources because the record keeps one state
  // for the whole resource. Nothing changes it back: the next user must transition from the state
  // stored here.
  if (state != D3D12_RESOURCE_STATE_COPY_SOURCE) {
    D3D12_RESOURCE_BARRIER barrier{};
    barrier.Type = D3D12_RESOURCE_BARRIER_TYPE_TRANSITION;
    barrier.Transition = {resource, D3D12_RESOURCE_BARRIER_ALL_SUBRESOURCES, state, D3D12_RESOURCE_STATE_COPY_SOURCE};
    read.list->ResourceBarrier(1, &barrier);
    state = D3D12_RESOURCE_STATE_COPY_SOURCE;
  }
  D3D12_TEXTURE_COPY_LOCATION to{read.buffer.Get(), D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT, {}};
  to.PlacedFootprint = result.footprint;
  D3D12_TEXTURE_COPY_LOCATION from{resource, D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX, {}};
  from.SubresourceIndex = subresource;
  read.list->CopyTextureRegion(&to, 0, 0, 0, &from, nullptr);
  if (const HRESULT hr = read.list->Close(); FAILED(hr)) return fail(reasons.close, hr);
  const std::uint64_t value = fence->fenceValue;
  // Neither value can mark this read: a fence at 0 looks complete before any work is done, and
  // kFenceRemoved is the completed value that ReadSurface takes as a failure.
  if (value == 0 || value == kFenceRemoved) return fail(reasons.fence_exhausted, E_FAIL);
  if (!SubmitList(read.list.Get(), value, hresult)) {
    reason = hresult == kEAbort ? reasons.refused : reasons.signal;
    return false;
  }
  // These updates come only after a successful submit, so a refused list leaves the counter and
  // last_use untouched. fenceValue holds the next value to hand out: if it was 12, this read owns
  // 12 and the next submission gets 13.
  target = value;
  ++fence->fenceValue;
  last_use = value;
  result.fence = value;
  read.fence_value = value;
  // The GPU may still be using the buffer, allocator and list, so they move into deferred_reads
  // and outlive this call even when the wait below fails. The extra reference keeps the buffer
  // reachable for Map whatever becomes of that entry.
  Com<ID3D12Resource> kept = read.buffer;
  deferred_reads.push_back(std::move(read));
  ++operations;
  std::string idle;
  if (!WaitForIdle(true, idle)) return fail(reasons.wait, E_FAIL);
  void* mapped = nullptr;
  if (const HRESULT hr = kept->Map(0, nullptr, &mapped); FAILED(hr)) return fail(reasons.map, hr);
  const auto* source = static_cast<const std::uint8_t*>(mapped);
  result.bytes.resize(result.rows * result.row_bytes);
  // Drops the padding between rows. With row_bytes 400 and RowPitch 512, row 2 is read from byte
  // 1024 and written at byte 800.
  for (UINT row = 0; row < result.rows; ++row) {
    std::memcpy(result.bytes.data() + row * result.row_bytes,
                source + result.footprint.Offset + UINT64{row} * result.footprint.Footprint.RowPitch, result.row_bytes);
  }
  // An empty written range tells Direct3D that the CPU changed nothing in the buffer.
  const D3D12_RANGE nothing{0, 0};
  kept->Unmap(0, &nothing);
  return true;
}

bool Backend::ReadTexture(std::uint32_t key, std::vector<std::uint8_t>& bytes, std::uint32_t& width,
                          std::uint32_t& height, std::string& report) {
  State& s = *state_;
  // The outputs are reset before the first check, so a refusal leaves no bytes or sizes from an
  // earlier call.
  bytes.clear();
  width = height = 0;
  if (!s.MayRecord()) return ReadRefusal(report, "native-read-owner-or-state", key, kEFail);
  const char* reason = nullptr;
  std::uint32_t hresult = 0;
  // Comes before the lookup and the copy, since ReadBack submits a separate list. A failure here
  // passes on its own reason and hresult.
  if (!s.CloseBatch(reason, hresult)) return ReadRefusal(report, reason, key, hresult);
  const auto found = s.textures.find(key);
  if (found == s.textures.end() || !found->second.texture) {
    return ReadRefusal(report, "native-read-texture-unknown", key, kEFail);
  }
  OwnTexture& texture = found->second;
  if (!texture.content_defined) return ReadRefusal(report, "native-read-content-undefined", key, kEFail);
  ReadResult result;
  // Subresource 0 is the top level of the first slice. ReadBack also advances texture.state and
  // texture.last_use, so a later release sees this copy as a use.
  if (!s.ReadBack(texture.texture.Get(), 0, texture.state, texture.last_use, kTextureReasons, result, reason,
                  hresult)) {
    return ReadRefusal(report, reason, key, hresult);
  }
  const D3D12_RESOURCE_DESC desc = texture.texture->GetDesc();
  bytes = std::move(result.bytes);
  width = static_cast<std::uint32_t>(desc.Width);
  height = desc.Height;
  report = fmt::format(R"({{"read":true,"key":{},"size":[{},{}],"format":{},"fence":{},"operations":{}}})", key, width,
                       height, static_cast<std::uint32_t>(desc.Format), result.fence, s.operations);
  return true;
}

bool Backend::ReadSampled(std::uint32_t guest_address, std::uint32_t level, std::vector<std::uint8_t>& bytes,
                          std::uint32_t& format, std::uint32_t& width, std::uint32_t& height,
                          std::uint32_t& row_bytes, std::string& report) {
  State& s = *state_;
  bytes.clear();
  width = height = row_bytes = format = 0;
  const auto refuse = [&](std::string_view reason, std::uint32_t hresult) {
    report = fmt::format(R"({{"read":false,"reason":"{}","key":{},"level":{},"hresult":{}}})", reason, guest_address,
                         level, hresult);
    return false;
  };
  if (!s.MayRecord()) return refuse("native-read-owner-or-state", kEFail);
  const char* reason = nullptr;
  std::uint32_t hresult = 0;
  if (!s.CloseBatch(reason, hresult)) return refuse(reason, hresult);
  const auto found = s.sampled.find(guest_address);
  if (found == s.sampled.end() || !found->second.resource) return refuse("native-read-sampled-unknown", kEFail);
  SampledCopy& copy = found->second;
  // The level is passed on as the subresource index, so one past the end would name another slice
  // or nothing at all.
  if (level >= copy.levels) return refuse("native-read-sampled-level", kEFail);
  ReadResult result;
  if (!s.ReadBack(copy.resource.Get(), level, copy.state, copy.last_use, kTextureReasons, result, reason, hresult)) {
    return refuse(reason, hresult);
  }
  bytes = std::move(result.bytes);
  // Each level halves the edge and stops at 1: a 100x40 copy is 12x5 at level 3 and 1x1 at level
  // 6, where 40 >> 6 would give 0.
  width = std::max<std::uint32_t>(1, copy.width >> level);
  height = std::max<std::uint32_t>(1, copy.height >> level);
  // The stride of the packed bytes. For block-compressed formats it spans a row of blocks, and the
  // reported rows count block rows, so rows can be smaller than height.
  row_bytes = static_cast<std::uint32_t>(result.row_bytes);
  format = copy.format;
  report = fmt::format(R"({{"read":true,"key":{},"level":{},"format":{},"size":[{},{}],"rows":{},"row_bytes":{}}})",
                       guest_address, level, format, width, height, result.rows, row_bytes);
  return true;
}

bool Backend::ReadSurface(std::uint32_t surface_key, std::uint64_t after_fence, std::vector<std::uint8_t>& bytes,
                          std::uint32_t& width, std::uint32_t& height, std::string& report) {
  State& s = *state_;
  bytes.clear();
  width = height = 0;
  const auto refuse = [&](std::string_view reason, std::uint32_t hresult) {
    report = fmt::format(R"({{"read":false,"reason":"{}","key":{},"after_fence":{},"hresult":{}}})", reason,
                         surface_key, after_fence, hresult);
    return false;
  };
  if (!s.MayRecord()) return refuse("native-read-surface-owner-or-state", kEFail);
  const char* reason = nullptr;
  std::uint32_t hresult = 0;
  if (!s.CloseBatch(reason, hresult)) return refuse(reason, hresult);
  const auto found = s.surfaces.find(surface_key);
  if (found == s.surfaces.end() || !found->second.texture) return refuse("native-read-surface-unknown", kEFail);
  Surface& surface = found->second;
  // CopyTextureRegion cannot copy a multisampled texture into a buffer, so only single-sampled
  // colour surfaces go on.
  if (surface.depth() || surface.effective.samples != 1) return refuse("native-read-surface-format", kEFail);
  // The caller must name the surface's latest use exactly. With fenceValue 12 and last_use 9, only
  // 9 passes: 12 has not been handed out yet, and 7 is older than the last use.
  if (after_fence == 0 || after_fence >= s.fence->fenceValue || after_fence != surface.last_use) {
    return refuse("native-read-surface-fence", kEFail);
  }
  std::uint64_t completed = s.CompletedValue();
  if (completed < after_fence) {
    if (const HRESULT hr = s.fence->d3d12Fence()->SetEventOnCompletion(after_fence, s.fence->fenceEvent()); FAILED(hr)) {
      return refuse("native-read-surface-event", Unsigned(hr));
    }
    if (quenmark::platform::WaitForEvent(s.fence->fenceEvent(), kWaitMs).result != WAIT_OBJECT_0) {
      return refuse("native-read-surface-wait", kEFail);
    }
    // Read again because waking up is not proof of completion: losing the device also releases
    // fence waiters, and the completed value then shows the removal.
    completed = s.CompletedValue();
    if (completed == kFenceRemoved || completed < after_fence) return refuse("native-read-surface-incomplete", kEFail);
  }
  const D3D12_RESOURCE_DESC desc = surface.texture->GetDesc();
  if (desc.Format != DXGI_FORMAT_R8G8B8A8_UNORM) return refuse("native-read-surface-host-format", kEFail);
  // Saved for the report, because ReadBack changes surface.state through its reference.
  const D3D12_RESOURCE_STATES before = surface.state;
  ReadResult result;
  // ReadBack sets surface.last_use to its own fence value. A second read of the same surface must
  // therefore pass the read_fence reported here, not the earlier after_fence.
  if (!s.ReadBack(surface.texture.Get(), 0, surface.state, surface.last_use, kSurfaceReasons, result, reason,
                  hresult)) {
    return refuse(reason, hresult);
  }
  bytes = std::move(result.bytes);
  width = static_cast<std::uint32_t>(desc.Width);
  height = desc.Height;
  // row_pitch is the padded pitch of the readback buffer. The returned bytes are packed at four
  // bytes per pixel.
  report = fmt::format(
      R"({{"read":true,"key":{},"size":[{},{}],"format":{},"samples":{},"state_before":{},"after_fence":{},)"
      R"("completed_before_copy":{},"read_fence":{},"row_pitch":{},"operations":{}}})",
      surface_key, width, height, static_cast<std::uint32_t>(desc.Format), surface.effective.samples,
      static_cast<std::uint32_t>(before), after_fence, completed, result.fence, result.footprint.Footprint.RowPitch,
      s.operations);
  return true;
}

}  // namespace gpu::d3d12
