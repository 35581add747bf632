// Sampled copies of the title's textures and the backend's own textures:
// uploads through the batch's pages, versioning, deferred releases and the
// statistics over every resource.

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "gpu/d3d12/d3d12_backend.h"
#include "gpu/d3d12/output_passes.h"
#include "gpu/d3d12/refusal.h"
#include "gpu/d3d12/state.h"
#include "gpu/host/measurement.h"

namespace gpu::d3d12 {
namespace {

// Uploads texture data into sampled copies, releases retired resources and reports counts over the
// backend's resources. UploadTexture finds or creates the copy for a key, writes the data into an
// upload page, then records the copy commands between two state transitions. A copy that is up to
// date is skipped by its version, and one whose shape has changed gets a new resource while the
// old one stays alive for the GPU. The open batch's fence value, stored as last_use, ties these
// uses to the sweep, which frees a retired record once that fence has completed.
constexpr std::uint32_t kMaxTextureEdge = 8192;
// Thirteen levels take a 4096 texture down to 1 texel; at 8192 the thirteenth level is 2 texels
// wide.
constexpr std::uint32_t kMaxLevels = 13;

bool UploadRefusal(std::string& report, std::string_view reason, std::uint64_t key, std::uint32_t hresult) {
  report = fmt::format(R"({{"uploaded":false,"reason":"{}","key":{},"hresult":{}}})", reason, key, hresult);
  return false;
}

}  // namespace

void State::SweepRetiredResources(std::uint64_t completed) {
  // A removed device reports no real progress, so the retired lists stay as they are.
  if (completed == kFenceRemoved) return;
  const auto done = [&](const auto& record) { return record.last_use <= completed; };
  // Each list is walked twice with the same test: first to hand back what the records own outside
  // themselves, then to erase them. Erasing first would lose the view numbers and buffer blocks.
  // View 0 means the record has none and must not enter free_views.
  for (const OwnTexture& texture : retired_textures) {
    if (!done(texture)) continue;
    if (texture.view != 0) free_views.push_back(texture.view);
    ++textures_released;
  }
  std::erase_if(retired_textures, done);
  for (const SampledCopy& copy : retired_sampled) {
    if (!done(copy)) continue;
    if (copy.view != 0) free_views.push_back(copy.view);
    ++sampled_released;
  }
  std::erase_if(retired_sampled, done);
  for (const HostBuffer& buffer : retired_buffers) {
    if (!done(buffer)) continue;
    FreeBufferBlocks(buffer);
    ++buffers_released;
  }
  std::erase_if(retired_buffers, done);
}

std::string State::TextureStats() const {
  std::uint64_t with_texture = 0, slots = 0;
  // An entry can exist without a texture, so the filled ones are counted apart from
  // textures.size().
  for (const auto& [key, texture] : textures) with_texture += texture.texture ? 1 : 0;
  for (const StageSlot& slot : stage_slots) slots += slot.texture ? 1 : 0;
  // View 0 stands for no view, hence next_view - 1. The count of interface textures leaves out the
  // entry under key 0 when it exists: five entries including it are reported as 4.
  return fmt::format(
      R"({{"textures":{},"texture_entries":{},"sampled":{},"surfaces":{},"retired_surfaces":{},"retired_textures":{},)"
      R"("textures_released":{},"textures_retired":{},"retired_sampled":{},"sampled_released":{},"sampled_retired":{},)"
      R"("views_allocated":{},"views_free":{},"stage_slots":{},"swapchain":{},"depth_resolves":{},)"
      R"("sample_resolves":{},)"
      R"("buffers":{},"retired_buffers":{},"buffers_created":{},"buffers_released":{},"buffers_retired":{},)"
      R"("buffer_uploads":{},"buffer_heaps":{},"buffer_blocks_used":{},"ui_textures":{},"retired_ui_textures":{},)"
      R"("ui_views_free":{},"ui_texture_uploads":{},"ui_frames_drawn":{},"ui_draws_skipped":{}}})",
      with_texture, textures.size(), sampled.size(), surfaces.size(), retired_surfaces.size(), retired_textures.size(),
      textures_released, textures_retired, retired_sampled.size(), sampled_released, sampled_retired, next_view - 1,
      free_views.size(), slots, swap_chain != nullptr, depth_resolves, sample_resolves, buffers.size(),
      retired_buffers.size(), buffers_created, buffers_released, buffers_retired, buffer_uploads, buffer_heaps.size(),
      buffer_blocks_used, ui_textures.size() - ui_textures.count(0), retired_ui_textures.size(), ui_free_slots.size(),
      ui_texture_uploads, ui_frames_drawn, ui_draws_skipped);
}

std::string Backend::TextureStats() { return state_->TextureStats(); }

bool Backend::UploadTexture(const TextureUpload& upload, std::string& report) {
  static const int slot = SlotIndex("engine_texture");
  SlotTimer timer(slot);
  State& s = *state_;
  if (!s.MayRecord()) return UploadRefusal(report, "native-upload-owner-or-state", upload.key, kEFail);
  const std::uint32_t faces = upload.cube ? 6 : 1;
  // Every level of every face must be supplied: a cube with 10 levels needs 60 subresources, a
  // flat texture 10. A nonzero resolved field is refused.
  if (upload.resolved != 0 || upload.width < 1 || upload.width > kMaxTextureEdge || upload.height < 1 ||
      upload.height > kMaxTextureEdge || upload.levels < 1 || upload.levels > kMaxLevels ||
      upload.subresources.size() != std::size_t{upload.levels} * faces) {
    return UploadRefusal(report, "native-upload-texture-description", upload.key, kEFail);
  }
  const char* reason = nullptr;
  std::uint32_t hresult = 0;
  // The batch must be open before anything below, which uses its upload pages, its list and its
  // fence value.
  if (!s.OpenBatch(reason, hresult)) return UploadRefusal(report, reason, upload.key, hresult);
  const std::uint64_t completed = s.CompletedValue();
  // A new key gets an empty entry here; its missing resource leads to the creation branch.
  SampledCopy& copy = s.sampled[upload.key];
  bool recreated = false;
  if (copy.resource && copy.fingerprint == upload.layout_fingerprint && copy.format == upload.format &&
      copy.width == upload.width && copy.height == upload.height && copy.levels == upload.levels &&
      copy.cube == upload.cube) {
    // Equal or older data is skipped and still counts as success: with the copy at version 5,
    // uploads 4 and 5 return here and 6 is written.
    if (copy.version >= upload.version) {
      report = fmt::format(R"({{"uploaded":false,"skipped":true,"key":{},"version":{},"copy_version":{}}})",
                           upload.key, upload.version, copy.version);
      return true;
    }
  } else {
    if (copy.resource && s.InUse(copy.last_use, completed)) {
      // The batch takes its own reference before the Reset below, because GPU work may still read
      // the old resource. Its view number is handed to the batch for the same reason, and cleared
      // here so the entry no longer owns it.
      s.open_batch.kept_alive.push_back(copy.resource);
      if (copy.view != 0) s.open_batch.views_to_free.push_back(copy.view);
      copy.view = 0;
    }
    copy.resource.Reset();
    copy.second.Reset();
    D3D12_RESOURCE_DESC desc{};
    desc.Dimension = D3D12_RESOURCE_DIMENSION_TEXTURE2D;
    desc.Width = upload.width;
    desc.Height = upload.height;
    // A cube is a 2D texture with six array slices.
    desc.DepthOrArraySize = static_cast<UINT16>(faces);
    desc.MipLevels = static_cast<UINT16>(upload.levels);
    desc.Format = static_cast<DXGI_FORMAT>(SupportedTextureFormat(upload.format));
    desc.SampleDesc = {1, 0};
    const D3D12_HEAP_PROPERTIES heap{D3D12_HEAP_TYPE_DEFAULT, 0, 0, 1, 1};
    static const int create_slot = SlotIndex("engine_texture_create");
    SlotTimer create_timer(create_slot);
    if (const HRESULT hr = s.device->d3d12Device()->CreateCommittedResource(
            &heap, D3D12_HEAP_FLAG_NONE, &desc, D3D12_RESOURCE_STATE_COPY_DEST, nullptr,
            IID_PPV_ARGS(copy.resource.Put()));
        FAILED(hr)) {
      // This ends the life of the entry that copy refers to, so the function must return without
      // touching it again.
      s.sampled.erase(upload.key);
      return UploadRefusal(report, "native-upload-texture-create", upload.key, Unsigned(hr));
    }
    create_timer.Stop();
    // The format is stored as the upload gave it, not as mapped by SupportedTextureFormat, because
    // the comparison above uses the unmapped value.
    copy.format = upload.format;
    copy.width = upload.width;
    copy.height = upload.height;
    copy.levels = upload.levels;
    copy.fingerprint = upload.layout_fingerprint;
    copy.cube = upload.cube;
    // Matches the state passed at creation, so the Transition before the copy records no barrier
    // for a new resource.
    copy.state = D3D12_RESOURCE_STATE_COPY_DEST;
    copy.last_use = 0;
    recreated = true;
  }

  const D3D12_RESOURCE_DESC desc = copy.resource->GetDesc();
  const UINT count = static_cast<UINT>(upload.subresources.size());
  std::vector<D3D12_PLACED_SUBRESOURCE_FOOTPRINT> footprints(count);
  std::vector<UINT> rows(count);
  std::vector<UINT64> row_bytes(count);
  UINT64 total = 0;
  // Gives two row sizes: row_bytes is the bare data, while RowPitch is padded to 256 bytes. For
  // block-compressed formats rows counts rows of blocks.
  s.device->d3d12Device()->GetCopyableFootprints(&desc, 0, count, 0, footprints.data(), rows.data(), row_bytes.data(),
                                                 &total);
  for (UINT i = 0; i < count; ++i) {
    // Source data must be tightly packed. A 100 by 100 level with 4 bytes per texel needs 40000
    // bytes, although its rows lie 512 bytes apart in the page. The check keeps the copy loop from
    // reading past the source.
    if (upload.subresources[i].size() != UINT64{rows[i]} * row_bytes[i]) {
      return UploadRefusal(report, "native-upload-texture-data-size", upload.key, kEFail);
    }
  }
  static const int upload_bytes = CounterIndex("upload_bytes");
  AddCounter(upload_bytes, total);
  UploadPage* page = nullptr;
  std::uint64_t offset = 0;
  if (!s.AllocateUpload(total, page, offset, hresult)) {
    return UploadRefusal(report, "native-upload-buffer", upload.key, hresult);
  }
  for (UINT i = 0; i < count; ++i) {
    const std::uint8_t* source = upload.subresources[i].data();
    for (UINT row = 0; row < rows[i]; ++row) {
      // Copied row by row because the source advances by row_bytes and the page by RowPitch.
      std::memcpy(page->mapped + offset + footprints[i].Offset + UINT64{row} * footprints[i].Footprint.RowPitch,
                  source + row * row_bytes[i], row_bytes[i]);
    }
  }
  s.Transition(copy.resource.Get(), copy.state, D3D12_RESOURCE_STATE_COPY_DEST);
  for (UINT i = 0; i < count; ++i) {
    D3D12_TEXTURE_COPY_LOCATION to{copy.resource.Get(), D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX, {}};
    // D3D12 numbers subresources level first, then face, so the caller's order must match: with 10
    // levels, index 23 is level 3 of face 2.
    to.SubresourceIndex = i;
    D3D12_TEXTURE_COPY_LOCATION from{page->resource.Get(), D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT, {}};
    from.PlacedFootprint = footprints[i];
    // The footprints were computed from base 0, so the place of the allocation within the page is
    // added, just as in the memcpy above.
    from.PlacedFootprint.Offset += offset;
    s.list->CopyTextureRegion(&to, 0, 0, 0, &from, nullptr);
  }
  s.Transition(copy.resource.Get(), copy.state, s.SampledState());
  copy.version = upload.version;
  // Marks the copy as used by this batch; a later upload that replaces the resource tests this
  // value to decide whether the old one must be kept.
  copy.last_use = s.open_batch.fence_value;
  if (!s.CountClosingOperation(reason, hresult)) return UploadRefusal(report, reason, upload.key, hresult);
  report = fmt::format(R"({{"uploaded":true,"key":{},"recreated":{},"version":{},"bytes":{},"sampled_copies":{}}})",
                       upload.key, recreated, upload.version, total, s.sampled.size());
  return true;
}

}  // namespace gpu::d3d12
