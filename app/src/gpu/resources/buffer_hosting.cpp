// The data work behind the guest buffer registry: reading ranges in host byte
// order, hosting and growing host copies, refreshing them from page write
// counts and page hashes, and handing uploads to the engine.
#include <xxhash.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "gpu/host/dispatcher.h"
#include "gpu/host/engine.h"
#include "gpu/host/engine_init.h"
#include "gpu/resources/guest_buffers.h"
#include "gpu/resources/write_tracking.h"

namespace gpu {
namespace {

// Guest physical memory ends here, exclusive. Physical address p is read at base + kPhysicalView +
// p.
constexpr std::uint32_t kPhysicalEnd = 0x20000000;
constexpr std::uint64_t kPhysicalView = 0x100000000ull;

// Both are incremented before use, so the first value handed out is 1. The sequence is shared by
// all buffers, so a later upload of the same buffer carries a higher version.
std::atomic<std::uint64_t> next_host_key{0};
std::atomic<std::uint64_t> next_sequence{0};

// Counts the 4 KiB pages touched, not length / 4096: 0x20 bytes at 0x1FF0 touch two pages. The
// early return for 0 keeps length - 1 from wrapping.
std::uint32_t PageCount(std::uint32_t address, std::uint32_t length) {
  if (length == 0) return 0;
  return ((address + length - 1) >> 12) - (address >> 12) + 1;
}

// Part i of [address, address + length) in page i of the range.
GuestRange PagePart(std::uint32_t address, std::uint32_t length, std::uint32_t i) {
  // For 0x20 bytes at 0x1FF0, part 0 is 0x10 bytes at 0x1FF0 and part 1 is 0x10 bytes at 0x2000. i
  // must be below PageCount, or end falls before start and the length wraps.
  const std::uint64_t page = (std::uint64_t{address >> 12} + i) * 4096;
  const std::uint64_t start = std::max<std::uint64_t>(address, page);
  const std::uint64_t end = std::min<std::uint64_t>(std::uint64_t{address} + length, page + 4096);
  return {static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(end - start)};
}

// Entry i belongs to the i-th page of the range, the same numbering PagePart and the page hashes
// use.
std::vector<std::uint32_t> FineSnapshot(std::uint32_t address, std::uint32_t length) {
  std::vector<std::uint32_t> counts(PageCount(address, length));
  for (std::uint32_t i = 0; i < counts.size(); ++i) counts[i] = FinePageCount((address >> 12) + i);
  return counts;
}

// One version for the whole range. RefreshHostedBuffer compares it first and takes the page by
// page snapshot only when it differs.
std::uint64_t CoarseSum(std::uint32_t address, std::uint32_t length) {
  const GuestRange range{address, length};
  return RangeWriteVersion(std::span<const GuestRange>(&range, 1), false);
}

bool Unreadable(std::string& reason) {
  ++BufferStatistics().reads_failed;
  reason = "buffer-range-unreadable";
  return false;
}

}  // namespace

// Expects bytes already in host order, as ReadGuestRange leaves them. A 16-bit value fills the low
// half of the zeroed word on a little-endian host; a trailing partial index is skipped, and an
// empty buffer gives 0.
std::uint32_t MaxIndex(const std::vector<std::uint8_t>& bytes, bool index32) {
  std::uint32_t most = 0;
  const std::size_t step = index32 ? 4 : 2;
  for (std::size_t at = 0; at + step <= bytes.size(); at += step) {
    std::uint32_t value = 0;
    std::memcpy(&value, bytes.data() + at, step);
    most = std::max(most, value);
  }
  return most;
}

bool ReadGuestRange(std::uint8_t* base, const BufferKey& key, std::uint32_t offset, std::uint32_t length,
                    std::vector<std::uint8_t>& bytes) {
  bytes.resize(length);
  // offset is tested before the subtraction so that key.size - offset cannot wrap. On a false
  // return bytes has been resized but holds no data from this read.
  if (offset > key.size || key.size - offset < length || key.endian > 3) return false;
  const std::uint64_t start = std::uint64_t{key.address} + offset;
  if (start >= kPhysicalEnd || kPhysicalEnd - start < length) return false;
  if (length == 0) return true;
  std::memcpy(bytes.data(), base + kPhysicalView + start, length);
  std::uint8_t* data = bytes.data();
  // For bytes 11 22 33 44, mode 1 gives 22 11 44 33, mode 2 gives 44 33 22 11 and mode 3 gives 33
  // 44 11 22. Groups are counted from the start of the read, so offset has to fall on a group
  // boundary. A trailing partial group stays unswapped.
  switch (key.endian) {
    case 1:
      for (std::uint32_t i = 0; i + 2 <= length; i += 2) std::swap(data[i], data[i + 1]);
      break;
    case 2:
      for (std::uint32_t i = 0; i + 4 <= length; i += 4) {
        std::swap(data[i], data[i + 3]);
        std::swap(data[i + 1], data[i + 2]);
      }
      break;
    case 3:
      for (std::uint32_t i = 0; i + 4 <= length; i += 4) {
        std::swap(data[i], data[i + 2]);
        std::swap(data[i + 1], data[i + 3]);
      }
      break;
    default:
      break;
  }
  return true;
}

// bytes must start at the entry's address and hold length bytes. The hash is taken after byte
// swapping and seeded with the part's length; the single-page hash in RefreshHostedBuffer has to
// be formed the same way, or unchanged pages would look changed.
void HashPages(const BufferEntry& entry, std::uint32_t length, const std::vector<std::uint8_t>& bytes,
               std::vector<std::uint64_t>& hashes) {
  const std::uint32_t address = entry.key.address;
  hashes.resize(PageCount(address, length));
  for (std::uint32_t i = 0; i < hashes.size(); ++i) {
    const GuestRange part = PagePart(address, length, i);
    hashes[i] = XXH64(bytes.data() + (part.start - address), part.length, part.length);
  }
}

bool PostBufferUpload(BufferUpload&& upload, std::string& reason) {
  // Summed first, because the move into the posted task empties upload.
  std::uint64_t total = 0;
  for (const BufferRange& range : upload.ranges) total += range.bytes.size();
  Dispatcher* dispatcher = host::ActiveDispatcher();
  // The task owns the bytes, so the caller may change its entry at once. True means the task was
  // queued; the engine's own result is not seen here.
  const bool queued = dispatcher != nullptr &&
                      dispatcher->Post([upload = std::move(upload)](Engine& engine, std::string& report) {
                        return engine.UploadBuffer(upload, report);
                      });
  if (!queued) {
    reason = "buffer-upload-unproved";
    return false;
  }
  BufferCounters& counts = BufferStatistics();
  ++counts.uploads;
  counts.upload_bytes += total;
  return true;
}

bool HostBuffer(std::uint8_t* base, BufferEntry& entry, std::uint32_t length, std::string& reason) {
  const std::uint32_t address = entry.key.address;
  // Epoch, sum and page counts are taken before the bytes are read. A write that lands during the
  // copy then leaves the recorded values behind, and the next refresh looks at the range again
  // instead of trusting a torn copy.
  const std::uint64_t epoch = WatchCounters().epoch;
  const std::uint64_t sum = CoarseSum(address, length);
  std::vector<std::uint32_t> snapshot = FineSnapshot(address, length);
  const GuestRange range{address, length};
  WatchGuestRanges(std::span<const GuestRange>(&range, 1));
  std::vector<std::uint8_t> bytes;
  if (!ReadGuestRange(base, entry.key, 0, length, bytes)) return Unreadable(reason);
  if (entry.key.index) entry.max_index = MaxIndex(bytes, entry.key.index32);
  HashPages(entry, length, bytes, entry.page_hashes);
  BufferCounters& counts = BufferStatistics();
  // Growing keeps the host key and sends the whole new length under a higher version. A demoted
  // entry that is hosted again gets a new key, since its old one was buried.
  if (!entry.hosted) {
    entry.hosted = 1;
    entry.host_key = ++next_host_key;
    ++counts.promotions;
    ++counts.hosted_live;
  } else {
    ++counts.grows;
  }
  entry.hosted_bytes = length;
  entry.page_write_counts = std::move(snapshot);
  entry.write_sum = sum;
  entry.write_epoch = epoch;
  BufferUpload upload;
  upload.key = entry.host_key;
  upload.version = ++next_sequence;
  upload.size = length;
  upload.ranges.push_back({0, std::move(bytes)});
  entry.upload_sequence = upload.version;
  if (!PostBufferUpload(std::move(upload), reason)) return false;
  ++entry.uploads;
  return true;
}

// Narrows down in steps from cheap to dear: epoch, range sum, page counts, then page hashes. A
// false return means a read or a post failed; demotion returns true and is told only through
// demoted.
bool RefreshHostedBuffer(std::uint8_t* base, BufferEntry& entry, std::string& reason, bool& demoted) {
  demoted = false;
  const std::uint32_t address = entry.key.address;
  const std::uint32_t length = entry.hosted_bytes;
  const std::uint64_t epoch = WatchCounters().epoch;
  if (epoch == entry.write_epoch) return true;
  const std::uint64_t sum = CoarseSum(address, length);
  if (sum == entry.write_sum) {
    entry.write_epoch = epoch;
    return true;
  }
  std::vector<std::uint32_t> snapshot = FineSnapshot(address, length);
  std::vector<std::uint32_t> changed_pages;
  for (std::uint32_t i = 0; i < snapshot.size(); ++i) {
    // A page without a recorded count is treated as changed.
    if (i >= entry.page_write_counts.size() || snapshot[i] != entry.page_write_counts[i])
      changed_pages.push_back(i);
  }
  BufferCounters& counts = BufferStatistics();
  ++counts.refreshes;
  // The sum moved but no page count did. Storing the new sum and epoch lets the next call stop at
  // the first test.
  if (changed_pages.empty()) {
    entry.write_sum = sum;
    entry.write_epoch = epoch;
    return true;
  }
  std::vector<GuestRange> rearm;
  // The changed pages are watched again before they are read, so a write during the read falls
  // under the new watch.
  for (const std::uint32_t i : changed_pages) rearm.push_back(PagePart(address, length, i));
  WatchGuestRanges(rearm);

  std::vector<BufferRange> ranges;
  bool changed = false;
  // Index data is read again in full because the largest index may have been overwritten, and one
  // page alone cannot tell the new maximum.
  if (entry.key.index) {
    std::vector<std::uint8_t> bytes;
    if (!ReadGuestRange(base, entry.key, 0, length, bytes)) return Unreadable(reason);
    std::vector<std::uint64_t> hashes;
    HashPages(entry, length, bytes, hashes);
    if (hashes != entry.page_hashes) {
      entry.max_index = MaxIndex(bytes, entry.key.index32);
      entry.page_hashes = std::move(hashes);
      ranges.push_back({0, std::move(bytes)});
      changed = true;
    }
  } else {
    for (const std::uint32_t i : changed_pages) {
      const GuestRange part = PagePart(address, length, i);
      std::vector<std::uint8_t> bytes;
      if (!ReadGuestRange(base, entry.key, part.start - address, part.length, bytes))
        return Unreadable(reason);
      const std::uint64_t h = XXH64(bytes.data(), bytes.size(), part.length);
      // The page was written with the bytes it already had, so it needs no upload.
      if (i < entry.page_hashes.size() && h == entry.page_hashes[i]) continue;
      if (i < entry.page_hashes.size()) entry.page_hashes[i] = h;
      const std::uint32_t offset = part.start - address;
      // Pages come in ascending order, so neighbours can be joined: changed pages 3 and 4 become
      // one range, 3 and 5 stay two.
      if (!ranges.empty() && ranges.back().offset + ranges.back().bytes.size() == offset) {
        ranges.back().bytes.insert(ranges.back().bytes.end(), bytes.begin(), bytes.end());
      } else {
        ranges.push_back({offset, std::move(bytes)});
      }
      changed = true;
    }
  }
  entry.page_write_counts = std::move(snapshot);
  entry.write_sum = sum;
  entry.write_epoch = epoch;
  if (!changed) {
    ++counts.unchanged_refreshes;
    return true;
  }
  // Only the first real change is uploaded; refreshes that found equal hashes do not count towards
  // this.
  if (++entry.changed_refreshes == 1) {
    // A single range covering the full length is not partial, even when it was joined from several
    // pages.
    const bool partial = !(ranges.size() == 1 && ranges[0].bytes.size() == length);
    BufferUpload upload;
    upload.key = entry.host_key;
    upload.version = ++next_sequence;
    upload.size = length;
    upload.ranges = std::move(ranges);
    entry.upload_sequence = upload.version;
    if (!PostBufferUpload(std::move(upload), reason)) return false;
    ++entry.uploads;
    if (partial) ++counts.partial_uploads;
    return true;
  }
  // The second change: the range changes too often to keep a host copy.
  Buffers().Bury(entry.host_key);
  // The ranges gathered above are dropped without an upload. Clearing the counts and hashes keeps
  // later code from comparing against a copy that is gone.
  entry.hosted = 0;
  entry.dynamic = 1;
  entry.hosted_bytes = 0;
  entry.page_write_counts.clear();
  entry.page_hashes.clear();
  ++counts.demotions;
  --counts.hosted_live;
  demoted = true;
  return true;
}

}  // namespace gpu
