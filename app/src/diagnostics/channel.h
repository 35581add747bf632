// The incident channel: "channel.bin" in the session folder, mapped by the
// supervisor and its child. The child records its operation timeline, lane
// activity, first fatal failure and guest crash context into it from any
// thread, without locks; the supervisor reads it concurrently.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/shared_memory.h"

namespace quenmark::incidents {

inline constexpr std::size_t kHeaderSize = 192;
inline constexpr std::size_t kSlotSize = 2072;
inline constexpr std::size_t kSlotTextSize = 2048;
inline constexpr std::size_t kMaxSlotText = 2047;
inline constexpr std::size_t kRingSlots = 256;
inline constexpr std::size_t kChannelSize = kHeaderSize + (kRingSlots + 2) * kSlotSize;  // 534,768
inline constexpr std::size_t kLaneCount = 5;
inline constexpr std::size_t kMaxDetailBytes = 1100;
inline constexpr std::size_t kFatalOperationLimit = 250;
inline constexpr std::size_t kFatalEvidenceLimit = 1600;

// The activity lanes, the index into the header's per-lane arrays.
enum class Lane : std::uint32_t { kUi = 0, kGuest = 1, kTranslator = 2, kCompiler = 3, kGpu = 4 };
inline constexpr std::array<const char*, kLaneCount> kLaneNames = {"ui", "guest", "translator", "compiler", "gpu"};

struct ChannelHeader {
  std::uint32_t version;
  std::uint32_t supervisor_pid;
  std::uint64_t event_count;
  std::uint64_t events_dropped;
  std::uint64_t events_truncated;
  std::uint32_t child_pid;
  std::uint32_t exit_requested;
  std::uint32_t collector_state;
  std::uint32_t snapshot_requests;
  std::uint64_t progress_ms[kLaneCount];
  std::uint64_t progress_count[kLaneCount];
  std::uint64_t busy_since_ms[kLaneCount];
  std::int32_t busy_depth[kLaneCount];
  std::uint32_t reserved;
};
static_assert(sizeof(ChannelHeader) == kHeaderSize);
static_assert(offsetof(ChannelHeader, progress_ms) == 48);
static_assert(offsetof(ChannelHeader, busy_depth) == 168);

// One consistent (or not) copy of a slot.
struct SlotCopy {
  bool consistent = false;
  std::uint64_t sequence = 0;
  std::uint64_t time_ms = 0;
  std::uint64_t thread = 0;
  std::string text;
};

struct ChannelSlot {
  std::uint64_t sequence;
  std::uint64_t time_ms;
  std::uint64_t thread;
  char text[kSlotTextSize];

  // Stores text under sequence s (even); false when the slot is being written
  // or already holds s or later. Never waits.
  static bool Publish(ChannelSlot& slot, std::uint64_t s, std::string_view text);
  // Copies the slot; consistent only when no writer changed it meanwhile.
  static SlotCopy Read(const ChannelSlot& slot);
};
static_assert(sizeof(ChannelSlot) == kSlotSize);

class Channel {
 public:
  Channel() = default;
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;
  ~Channel();

  // create: makes the file (failing when it exists), zeroes it, version 1 and
  // this process as supervisor. Otherwise opens an existing file of exactly
  // kChannelSize bytes. True when mapped with version 1.
  bool Open(const std::filesystem::path& path, bool create);
  void Close();
  bool IsOpen() const { return mapping_.Mapped(); }

  ChannelHeader& Header() const { return *reinterpret_cast<ChannelHeader*>(mapping_.Data()); }
  ChannelSlot& RingSlot(std::size_t k) const {
    return *reinterpret_cast<ChannelSlot*>(mapping_.Data() + kHeaderSize + kSlotSize * (k % kRingSlots));
  }
  ChannelSlot& FatalSlot() const {
    return *reinterpret_cast<ChannelSlot*>(mapping_.Data() + kHeaderSize + kSlotSize * kRingSlots);
  }
  ChannelSlot& GuestContextSlot() const {
    return *reinterpret_cast<ChannelSlot*>(mapping_.Data() + kHeaderSize + kSlotSize * (kRingSlots + 1));
  }

 private:
  platform::SharedFileMapping mapping_;
};

// Loads a header counter the other process writes.
template <typename T>
T LoadShared(const T& field) {
  return std::atomic_ref<T>(const_cast<T&>(field)).load(std::memory_order_acquire);
}

// Monotonic milliseconds: the performance counter in nanoseconds, divided by
// 1,000,000; the same clock in every process of the machine.
std::uint64_t MonotonicMilliseconds();
// The conversion of a counter reading at a frequency to milliseconds, exact for
// 24 MHz and 10 MHz and split into seconds and remainder otherwise.
std::uint64_t CounterToMilliseconds(std::uint64_t count, std::uint64_t frequency);

// Child side: maps "channel.bin" of the session folder and records
// "bootstrap"/"child-ready". False when the channel cannot be opened.
bool AttachChannel(const std::filesystem::path& session_folder);

// Recording; each does nothing while no channel is attached and never throws.
void RecordEvent(std::string_view operation, std::string_view state, std::string_view detail,
                 std::uint64_t operation_id);
std::uint64_t BeginOperation(std::string_view operation, std::string_view detail);
void MarkProgress(std::uint32_t lane);
void SetLaneBusy(std::uint32_t lane, bool busy);
void RecordFatal(std::string_view operation, std::string_view evidence);
void RecordRequestedExit(std::string_view detail);
void SetCollectorState(bool ready, std::string_view detail);
bool IsCollectorReady();
void RecordMetadata(std::string_view key, std::string_view value);
void RequestSnapshot();
void WriteGuestContext(std::uint64_t native_pc, std::uint64_t fault_address, std::uint32_t kind,
                       std::uint32_t guest_thread, std::uint64_t guest_memory_base, const std::uint64_t* registers,
                       std::uint64_t lr, std::uint64_t ctr, std::uint32_t access);

// Session queries; empty when this process is not supervised.
std::filesystem::path SessionDirectory();
std::filesystem::path IncidentsDirectory();
std::string SessionId();
std::string PathText(const std::filesystem::path& path);
std::filesystem::path PathFromText(std::string_view utf8);

// Escaping of the fatal text by the JSON library's serialiser (invalid UTF-8
// becomes U+FFFD). Writes at most limit escaped characters into out (which
// must have room for them), never splitting an escape sequence or a UTF-8
// character, and returns the number written; cut is set when the text did not fit.
std::size_t AppendEscaped(char* out, std::string_view text, std::size_t limit, bool& cut);
// 16 lower-case hexadecimal digits and a space.
void AppendHexWord(char* out, std::uint64_t value);
// Builds the 680-byte text of a guest-context record into out (1024 bytes).
std::size_t GuestContextWords(char* out, std::uint64_t native_pc, std::uint64_t fault_address, std::uint32_t kind,
                              std::uint32_t guest_thread, std::uint64_t guest_memory_base,
                              const std::uint64_t* registers, std::uint64_t lr, std::uint64_t ctr,
                              std::uint32_t access);

// Drops this process's channel and session folder and resets its counters, so
// that a test can attach a fresh channel.
void DetachChannelForTesting();

}  // namespace quenmark::incidents
