/*
 * Moves texture bytes from guest memory to the engine when a guest unlock calls for it, and
 * registers textures from their headers. A header is read into a fetch constant, described as a
 * binding and ranges, and matched to a registry entry; UploadTexture then decides from write
 * versions whether the bytes must be taken anew, untiles and converts them, and posts the job to
 * the dispatcher. The slot of the base records which layout and version were posted last, and its
 * mutex must be held around UploadTexture. Textures backed by a resolve target are not uploaded
 * from these paths.
 */
#include "gpu/resources/texture_upload.h"

#include <xxhash.h>

#include <algorithm>

#include "gpu/host/device_owner.h"
#include "gpu/host/dispatcher.h"
#include "gpu/host/engine.h"
#include "gpu/host/engine_init.h"
#include "gpu/host/guest_reads.h"
#include "gpu/host/measurement.h"
#include "gpu/host/renderer_selection.h"
#include "gpu/host/stop.h"
#include "gpu/resources/texture_conversion.h"
#include "gpu/resources/texture_untiling.h"
#include "vantor/byte_order.h"
#include "vantor/thread_state.h"

namespace gpu {
namespace {

// Added to the base pointer with a guest physical address to reach its bytes, 4 GiB past the base.
constexpr std::uint64_t kPhysicalView = 0x100000000ull;
// Shared by all textures. The first upload takes 1, which leaves 0 free to mean that an entry was
// never posted.
std::atomic<std::uint64_t> upload_version{0};

bool Diagnostics() {
  static const bool on = DiagnosticsRequested();
  return on;
}

// A texture header's fetch constant with physical addresses; false for one
// without a base, or a header that is not readable guest memory.
bool HeaderFetch(std::uint32_t header, FetchConstant& fetch) {
  // A thread without a guest thread state falls back to the renderer's memory.
  const auto* state = vantor::runtime::ThreadState::Get();
  vantor::memory::Memory* memory = state != nullptr ? state->memory() : host::RendererMemory();
  std::array<std::uint8_t, 24> bytes{};
  if (!host::ReadGuestMemory(memory, header + 28, bytes.data(), bytes.size())) return false;
  // The six words are stored big-endian in the header, so each is swapped on loading.
  for (std::uint32_t i = 0; i < 6; ++i) fetch[i] = vantor::load_and_swap<std::uint32_t>(bytes.data() + 4 * i);
  if (fetch[1] < 0x1000) return false;
  fetch = PhysicalFetchConstant(fetch);
  return true;
}

// The layout of a header's texture (one-dimensional ones follow the vertex rules).
bool HeaderLayout(const std::uint8_t* base, const FetchConstant& fetch, TextureBinding& binding,
                  TextureRanges& ranges) {
  std::string reason, text;
  return DescribeTextureLayout(base, fetch, 0, ((fetch[5] >> 9) & 3) == 0, binding, ranges, reason, text, false);
}

}  // namespace

// Takes the level data by value so that a caller can move it in; the other fields are copied from
// the binding.
TextureUpload UploadJob(const TextureBinding& binding, std::vector<std::vector<std::uint8_t>> data) {
  TextureUpload job;
  job.key = binding.key;
  job.resolved = binding.resolved;
  job.cube = binding.cube;
  job.format = binding.format;
  job.width = binding.width;
  job.height = binding.height;
  job.levels = binding.levels;
  job.layout_fingerprint = binding.layout_fingerprint;
  job.version = binding.version;
  job.subresources = std::move(data);
  return job;
}

// Fills data face by face, and within a face level by level from the largest. On failure data may
// already hold some levels, so callers must drop it.
bool ReadTextureLevels(const std::uint8_t* base, const TextureBinding& binding, const TextureRanges& ranges,
                       std::vector<std::vector<std::uint8_t>>& data, std::string& reason) {
  data.clear();
  if (ranges.faces == 0 || binding.levels == 0) return true;
  const std::uint32_t edge = std::max<std::uint32_t>(ranges.block_edge, 1);
  const std::uint32_t element = std::max<std::uint32_t>(ranges.guest_bytes, 1);
  for (std::uint32_t face = 0; face < ranges.faces; ++face) {
    for (std::uint32_t j = 0; j < binding.levels && j < ranges.levels.size(); ++j) {
      const TextureLevel& level = ranges.levels[j];
      const std::uint32_t w = std::max(binding.width >> j, 1u), h = std::max(binding.height >> j, 1u);
      // Sizes are counted in blocks, rounded up: a level 10 texels wide with a block edge of 4
      // needs (10 + 3) / 4 = 3 blocks.
      const std::uint32_t wide = (w + edge - 1) / edge, high = (h + edge - 1) / edge;
      UntileJob job;
      job.source = base + kPhysicalView + level.guest_address + std::uint64_t{face} * level.slice_stride;
      job.source_size = level.size;
      // Tiled addressing needs the pitch in elements and linear addressing needs it in bytes, so
      // both are passed.
      job.pitch_elements = level.row_pitch / element;
      job.row_pitch = level.row_pitch;
      job.tiled = ranges.tiled;
      job.endian = ranges.endian;
      job.x_offset = level.x_offset;
      job.y_offset = level.y_offset;
      job.width = wide;
      job.height = high;
      job.element_bytes = element;
      std::vector<std::uint8_t>& out = data.emplace_back();
      if (!UntileTexture(job, out)) {
        reason = "texture-tile-range";
        return false;
      }
      // The conversion gets the size in blocks and in texels, since the untiled data is laid out
      // by blocks.
      ConvertTextureData(ranges.conversion, out, wide, high, w, h);
    }
  }
  return true;
}

std::uint64_t HashTextureRanges(const std::uint8_t* base, const TextureRanges& ranges) {
  static const int slot = SlotIndex("draw_texture_hash");
  SlotTimer timer(slot);
  std::uint64_t hash = 0xCBF29CE484222325ull, bytes = 0;
  for (const GuestRange& range : ranges.guest_ranges) {
    // Each range is hashed with the previous result as its seed, so the order of the ranges
    // matters as well as their bytes.
    hash = XXH64(base + kPhysicalView + range.start, range.length, hash);
    bytes += range.length;
  }
  if (Diagnostics()) AddCounter(CounterIndex("hashed_bytes"), bytes);
  return hash;
}

// The caller must hold the slot's mutex, which guards fine_sum and the slot's plain key and
// version. Returns true both when the host copy is already current and when a new upload was
// posted.
bool UploadTexture(std::uint8_t* base, TextureEntry& x, bool force, std::string& reason) {
  TextureSlot& slot = *x.slot;
  // Taken before any check and stored at the end, so if the epoch moves on during the upload the
  // next call looks at the ranges again.
  const std::uint64_t epoch = WriteEpoch();
  const std::uint64_t posted = x.posted_version.load();
  bool changed = posted == 0 || force;
  if (!changed && x.epoch_seen.load() != epoch) {
    // The coarse sum is tried first and the fine one only if it differs. When just the coarse sum
    // moved, the write missed this texture, and the new coarse sum is kept so that the next call
    // can stop at the first comparison.
    const std::uint64_t coarse = RangeWriteVersion(x.ranges.guest_ranges, false);
    if (coarse != x.coarse_sum.load()) {
      if (RangeWriteVersion(x.ranges.guest_ranges, true) == x.fine_sum) {
        x.coarse_sum.store(coarse);
      } else {
        changed = true;
      }
    }
  }
  // Unchanged bytes are still uploaded when the slot holds another layout of this base; such an
  // upload keeps the version already posted.
  if (!changed && slot.key == x.binding.layout_fingerprint && slot.version == posted) {
    x.epoch_seen.store(epoch);
    return true;
  }
  TextureBinding job = x.binding;
  std::uint64_t coarse = 0, fine = 0;
  if (changed) {
    // The sums are taken before the bytes are read. A write that lands during the copy then shows
    // up as a difference on a later call, instead of being recorded as already uploaded.
    coarse = RangeWriteVersion(x.ranges.guest_ranges, false);
    fine = RangeWriteVersion(x.ranges.guest_ranges, true);
    WatchGuestRanges(x.ranges.guest_ranges);
  }
  std::vector<std::vector<std::uint8_t>> data;
  if (!ReadTextureLevels(base, x.binding, x.ranges, data, reason)) return false;
  std::uint64_t version = posted;
  if (changed) {
    x.coarse_sum.store(coarse);
    x.fine_sum = fine;
    if (TextureVerifyEnabled()) x.content_hash = HashTextureRanges(base, x.ranges);
    version = upload_version.fetch_add(1) + 1;
    TextureTotals().reads.fetch_add(1);
  }
  job.version = version;
  std::uint64_t bytes = 0;
  // Summed here because the data is moved into the job below.
  for (const auto& level : data) bytes += level.size();
  Dispatcher* dispatcher = host::ActiveDispatcher();
  // Shared ownership keeps the job alive until the engine has run it, after this function has
  // returned.
  auto upload = std::make_shared<TextureUpload>(UploadJob(job, std::move(data)));
  if (dispatcher == nullptr ||
      !dispatcher->Post([upload](Engine& engine, std::string& why) { return engine.UploadTexture(*upload, why); })) {
    reason = "texture-upload-unproved";
    return false;
  }
  x.posted_version.store(version);
  x.epoch_seen.store(epoch);
  slot.key = x.binding.layout_fingerprint;
  slot.version = version;
  // The published copies let FindTextureBase look without taking the slot mutex.
  slot.published_key.store(slot.key);
  slot.published_version.store(version);
  TextureTotals().uploads.fetch_add(1);
  TextureTotals().upload_bytes.fetch_add(bytes);
  if (Diagnostics()) AddCounter(CounterIndex("texture_uploads"), 1);
  return true;
}

// Prefers the layout whose contents the slot holds now, so an unlock refreshes what was last
// uploaded for the base; the layout from the header serves only when there is none.
void UploadUnlockedTexture(const UnlockUpload& request, std::string& reason) {
  std::shared_ptr<TextureEntry> entry;
  if (const std::shared_ptr<TextureSlot> slot = Textures().SlotOf(request.binding.key)) {
    std::uint64_t key = 0;
    {
      // This lock ends with the scope because the same mutex is taken again below, and locking it
      // twice on one thread would deadlock.
      std::lock_guard lock(slot->mutex);
      key = slot->key;
    }
    if (key != 0) entry = Textures().FindEntry(request.binding.key, key);
  }
  if (!entry) entry = Textures().FindOrCreate(request.binding, request.ranges, true);
  std::lock_guard lock(entry->slot->mutex);
  std::string why;
  // Forced, so the bytes are taken again even if the write versions show no change.
  if (UploadTexture(request.base, *entry, true, why)) {
    TextureTotals().unlock_uploads.fetch_add(1);
    reason.clear();
  } else {
    TextureTotals().unlock_uncovered.fetch_add(1);
    reason = why;
  }
}

void NoteUnlock(const PPCContext& context, std::uint8_t* base, std::uint32_t header, std::uint32_t common,
                std::uint32_t address1, std::uint32_t flush1, std::uint32_t address2, std::uint32_t flush2) {
  for (const auto& [address, flush] : {std::pair{address1, flush1}, std::pair{address2, flush2}}) {
    // The flush word packs the first and last 128-byte units, both inclusive: 0x00020005 gives
    // first 2 and last 5, so 512 bytes from offset 256.
    const std::uint32_t first = flush >> 16, last = flush & 0xFFFF;
    if (address == 0 || flush == 0xFFFF0000u || last < first) continue;
    // Noted before any of the returns below, so the write counts even for an unlock that uploads
    // nothing.
    NoteGuestWrites(PhysicalAddress(address) + 128 * first, 128 * (last - first + 1));
    TextureTotals().unlock_ranges.fetch_add(1);
  }
  if ((common & 0xF) != 3) return;
  TextureTotals().unlocks.fetch_add(1);
  const DeviceOwner* owner = CurrentDeviceOwner();
  if (owner == nullptr || !owner->published()) return;
  FetchConstant fetch{};
  if (!HeaderFetch(header, fetch)) return;
  UnlockUpload request{base, {}, {}};
  if (!HeaderLayout(base, fetch, request.binding, request.ranges)) {
    TextureTotals().unlock_uncovered.fetch_add(1);
    return;
  }
  // A resolved binding samples the host copy of a resolve target, so the guest bytes are not its
  // source.
  if (request.binding.resolved != 0) return;
  Dispatcher* dispatcher = host::ActiveDispatcher();
  if (dispatcher != nullptr && dispatcher->DeferredTranslation() && !dispatcher->OnTranslationThread()) {
    // The request is captured by value because the work can run after this call has returned.
    dispatcher->PostWork([request] {
      std::string reason;
      UploadUnlockedTexture(request, reason);
      // Only a job that could not be posted stops the renderer; a level that reaches past its
      // source is just counted as uncovered.
      if (reason == "texture-upload-unproved") {
        RequestStop("DBE0-texture-upload-unproved", 88);
        throw TranslationStopped{};
      }
    });
    return;
  }
  std::string reason;
  UploadUnlockedTexture(request, reason);
  if (reason == "texture-upload-unproved") StopInOrder(&context, "DBE0-texture-upload-unproved", 88);
}

// Registers the layout without reading the texture's bytes. The registration counter moves even
// when the entry already existed.
void NoteTextureHeader(std::uint8_t* base, std::uint32_t header) {
  FetchConstant fetch{};
  if (!HeaderFetch(header, fetch)) return;
  TextureBinding binding;
  TextureRanges ranges;
  if (!HeaderLayout(base, fetch, binding, ranges)) {
    TextureTotals().header_uncovered.fetch_add(1);
    return;
  }
  if (binding.resolved != 0) return;
  Textures().FindOrCreate(binding, ranges, true);
  TextureTotals().header_registrations.fetch_add(1);
}

}  // namespace gpu
