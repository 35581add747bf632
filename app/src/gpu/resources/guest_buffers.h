#pragma once
// The title's vertex and index ranges: whether a draw copies a range's bytes
// (inline) or refers to a host buffer kept current from page write counts and
// page hashes (hosted). Each range moves from probation to hosted or dynamic.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "gpu/d3d12/backend_records.h"

namespace gpu {

struct BufferKey {
  std::uint32_t address = 0;  // physical
  std::uint32_t size = 0;
  std::uint8_t endian = 0;
  std::uint8_t index = 0;
  std::uint8_t index32 = 0;
  bool operator==(const BufferKey&) const = default;
};

std::uint64_t HashBufferKey(const BufferKey& key);

struct BufferEntry {
  BufferKey key;
  std::uint64_t host_key = 0;
  std::uint8_t hosted = 0;
  std::uint8_t dynamic = 0;
  std::uint64_t content_hash = 0;
  std::uint64_t hash_swap = 0;
  std::uint64_t hash_reads = 0;
  std::uint64_t hash_changes = 0;
  std::uint64_t upload_sequence = 0;
  std::uint64_t last_use = 0;
  std::uint64_t binds = 0;
  std::uint64_t uploads = 0;
  std::uint64_t changed_refreshes = 0;
  std::uint32_t hosted_bytes = 0;
  std::uint32_t max_index = 0;
  std::vector<std::uint32_t> page_write_counts;
  std::vector<std::uint64_t> page_hashes;
  std::uint64_t write_sum = 0;
  std::uint64_t write_epoch = 0;
};

struct BufferBinding {
  bool hosted = false;
  std::uint64_t host_key = 0;
  std::uint32_t offset = 0;
  std::uint32_t size = 0;
  std::uint32_t max_index = 0;
  std::vector<std::uint8_t> bytes;  // inline only, host byte order
};

struct BufferKeyHash {
  std::size_t operator()(const BufferKey& key) const { return HashBufferKey(key); }
};

class BufferRegistry {
 public:
  std::shared_ptr<BufferEntry> Acquire(const BufferKey& key);
  void Sweep(std::uint64_t swap);
  std::uint64_t Forget(std::uint32_t address);
  void Bury(std::uint64_t host_key);
  std::string Stats() const;
  std::uint64_t Generation() const { return generation_.load(std::memory_order_acquire); }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<BufferKey, std::shared_ptr<BufferEntry>, BufferKeyHash> entries_;
  std::vector<std::uint64_t> graveyard_;
  std::uint64_t created_ = 0, forgotten_ = 0, evicted_ = 0, released_ = 0;
  std::atomic<std::uint64_t> generation_{0};
};

BufferRegistry& Buffers();

// The counters of the "native-d3d-buffers" record, in its order.
#define QUENMARK_BUFFER_COUNTERS(X)                                                                      \
  X(binds)                                                                                               \
  X(hosted_binds) X(hosted_live) X(promotions) X(grows) X(demotions) X(dynamic_marks) X(uploads)         \
      X(upload_bytes) X(partial_uploads) X(refreshes) X(unchanged_refreshes) X(hash_reads) X(hash_bytes) \
          X(probation_reads) X(probation_bytes) X(reads_failed) X(ring_marks) X(first_sight_hosts)

struct BufferCounters {
#define QUENMARK_BUFFER_COUNTER_FIELD(name) std::atomic<std::uint64_t> name{0};
  QUENMARK_BUFFER_COUNTERS(QUENMARK_BUFFER_COUNTER_FIELD)
#undef QUENMARK_BUFFER_COUNTER_FIELD
};
BufferCounters& BufferStatistics();

std::shared_ptr<BufferEntry> AcquireBufferEntry(const BufferKey& key);

bool BindGuestBuffer(std::uint8_t* base, const BufferKey& key, std::uint32_t needed, std::uint64_t swap,
                     BufferBinding& binding, std::string& reason);
void SweepBuffers(std::uint64_t swap);
std::uint64_t ForgetBufferHeader(std::uint8_t* base, std::uint32_t header);
std::string BufferCounts();
// The bytes copied inline since the last call (counted with diagnostics on).
std::uint64_t TakeSwapCopiedBytes();

// The six ring ranges of the title, read at most once per swap; valid only when
// the first and fourth sizes are nonzero.
struct RingRanges {
  std::array<std::pair<std::uint32_t, std::uint32_t>, 6> rings{};
  bool valid = false;
};
RingRanges ReadRingRanges(std::uint8_t* base, std::uint64_t swap);

// Releases host buffers on the engine owner thread.
bool ReleaseBufferKeys(class Engine& engine, const std::vector<std::uint64_t>& keys, std::string& report);

// Hosting and upload.
bool ReadGuestRange(std::uint8_t* base, const BufferKey& key, std::uint32_t offset, std::uint32_t length,
                    std::vector<std::uint8_t>& bytes);
bool HostBuffer(std::uint8_t* base, BufferEntry& entry, std::uint32_t length, std::string& reason);
bool RefreshHostedBuffer(std::uint8_t* base, BufferEntry& entry, std::string& reason, bool& demoted);
void HashPages(const BufferEntry& entry, std::uint32_t length, const std::vector<std::uint8_t>& bytes,
               std::vector<std::uint64_t>& hashes);
bool PostBufferUpload(BufferUpload&& upload, std::string& reason);
std::uint32_t MaxIndex(const std::vector<std::uint8_t>& bytes, bool index32);

}  // namespace gpu
