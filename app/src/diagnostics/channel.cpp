/*
 * Lets a supervised child record what it does in a file mapping that its supervisor reads at the
 * same time. AttachChannel opens the mapping and publishes a pointer to it; the recording
 * functions fetch that pointer and do nothing while it is null. Events become JSON text in a ring
 * of slots, while lane activity, exit and snapshot requests are header fields changed by atomic
 * operations. Each slot has a sequence number, odd during a write and even afterwards, by which a
 * reader detects a torn copy without a lock.
 */
#include "diagnostics/channel.h"

#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>

#include "platform/process.h"

namespace quenmark::incidents {
namespace {

// The header and slots are plain structs laid over mapped bytes, so atomicity comes from a
// temporary atomic_ref around the field.
template <typename T>
std::atomic_ref<T> Atomic(T& field) {
  return std::atomic_ref<T>(field);
}

// The process's channel. It stays mapped until the process ends (the system
// releases it then), so a thread still recording during exit never touches an
// unmapped view.
struct ProcessState {
  Channel* channel = nullptr;
  // Published with release after the mapping is open, so a thread that sees the pointer also sees
  // a finished channel.
  std::atomic<Channel*> attached{nullptr};
  // Stored before the open is tried, so the session queries answer even when attaching fails.
  std::filesystem::path session;
  // The last id handed out. Ids start at 1, which leaves 0 for events outside an operation.
  std::atomic<std::uint64_t> operation_ids{0};
  std::atomic<std::uint64_t> guest_context_records{0};
};

// The heap object is never deleted, so no static destructor takes the state away from threads that
// still run during exit.
ProcessState& State() {
  static ProcessState* state = new ProcessState();
  return *state;
}

Channel* Attached() { return State().attached.load(std::memory_order_acquire); }

}  // namespace

Channel::~Channel() { Close(); }

void Channel::Close() { mapping_.Close(); }

bool Channel::Open(const std::filesystem::path& path, bool create) {
  Close();
  if (create) {
    if (!mapping_.Create(path, kChannelSize)) return false;
    std::memset(mapping_.Data(), 0, kChannelSize);
    ChannelHeader& h = Header();
    h.supervisor_pid = platform::CurrentProcessId();
    // Stored last, with release: a process that reads version 1 with acquire also sees the zeroed
    // slots and the supervisor's id.
    Atomic(h.version).store(1, std::memory_order_release);
  } else if (!mapping_.Open(path, kChannelSize)) {
    return false;
  }
  if (LoadShared(Header().version) != 1) {
    Close();
    return false;
  }
  return true;
}

// The slot is claimed by moving its sequence from the old even value to the odd s - 1, then filled
// and released as s. For event 300, slot 44 goes from 90 (event 44) to 601 and then to 602.
bool ChannelSlot::Publish(ChannelSlot& slot, std::uint64_t s, std::string_view text) {
  auto sequence = Atomic(slot.sequence);
  std::uint64_t current = sequence.load();
  // Odd means another writer is inside; s or more means a newer record is already there. The text
  // is given up either way.
  if (current >= s || (current & 1u)) return false;
  if (!sequence.compare_exchange_strong(current, s - 1)) return false;
  // Pairs with the acquire fence in Read: a reader that picked up new field values then finds the
  // sequence changed.
  std::atomic_thread_fence(std::memory_order_release);
  Atomic(slot.time_ms).store(MonotonicMilliseconds(), std::memory_order_relaxed);
  Atomic(slot.thread).store(platform::CurrentThreadId(), std::memory_order_relaxed);
  std::size_t length = std::min(text.size(), kMaxSlotText);
  std::memcpy(slot.text, text.data(), length);
  slot.text[length] = '\0';
  sequence.store(s, std::memory_order_release);
  return true;
}

// Compares the sequence before and after the copy. A slot never written (0) or being written (odd)
// returns at once, with no text and consistent still false.
SlotCopy ChannelSlot::Read(const ChannelSlot& source) {
  ChannelSlot& slot = const_cast<ChannelSlot&>(source);
  SlotCopy copy;
  copy.sequence = Atomic(slot.sequence).load(std::memory_order_acquire);
  if (copy.sequence == 0 || (copy.sequence & 1u)) return copy;
  copy.time_ms = Atomic(slot.time_ms).load(std::memory_order_relaxed);
  copy.thread = Atomic(slot.thread).load(std::memory_order_relaxed);
  char text[kSlotTextSize];
  std::memcpy(text, slot.text, kSlotTextSize);
  std::atomic_thread_fence(std::memory_order_acquire);
  copy.consistent = Atomic(slot.sequence).load(std::memory_order_relaxed) == copy.sequence;
  // The length is bounded by the array, since a torn copy need not hold a terminator.
  copy.text.assign(text, strnlen(text, kSlotTextSize));
  return copy;
}

std::uint64_t CounterToMilliseconds(std::uint64_t count, std::uint64_t frequency) {
  if (frequency == 0) return 0;
  std::uint64_t nanoseconds;
  if (frequency == 24'000'000) {
    // A tick at 24 MHz lasts 125/3 ns. For 24,000,001 ticks this gives 8,000,000 * 125 + 1 * 125 /
    // 3 = 1,000,000,041 ns, so 1000 ms.
    nanoseconds = count / 3 * 125 + count % 3 * 125 / 3;
  } else if (frequency == 10'000'000) {
    nanoseconds = count * 100;
  } else {
    // The remainder stays below the frequency, so its product with 1,000,000,000 fits 64 bits up
    // to about 18 GHz.
    std::uint64_t seconds = count / frequency;
    std::uint64_t remainder = count % frequency;
    nanoseconds = seconds * 1'000'000'000ull + remainder * 1'000'000'000ull / frequency;
  }
  return nanoseconds / 1'000'000;
}

std::uint64_t MonotonicMilliseconds() {
  // steady_clock is the system's monotonic counter in nanoseconds, shared by
  // every process of the machine.
  auto ticks = std::chrono::steady_clock::now().time_since_epoch();
  return CounterToMilliseconds(static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(ticks).count()),
                               1'000'000'000ull);
}

// The order matters: child_pid is in the header before the pointer is published, and the
// child-ready event follows because RecordEvent does nothing until then.
bool AttachChannel(const std::filesystem::path& session_folder) {
  ProcessState& state = State();
  state.session = session_folder;
  auto* channel = new Channel();
  if (!channel->Open(session_folder / "channel.bin", false)) {
    delete channel;
    return false;
  }
  Atomic(channel->Header().child_pid).store(platform::CurrentProcessId());
  state.channel = channel;
  state.attached.store(channel, std::memory_order_release);
  // Let the supervisor's snapshot worker read this process.
  platform::AllowDumpsBy(LoadShared(channel->Header().supervisor_pid));
  RecordEvent("bootstrap", "child-ready", "", 0);
  return true;
}

// Deletes the channel, so no other thread may still be recording when this is called.
void DetachChannelForTesting() {
  ProcessState& state = State();
  Channel* channel = state.attached.exchange(nullptr);
  delete channel;
  state.channel = nullptr;
  state.session.clear();
  state.operation_ids = 0;
  state.guest_context_records = 0;
}

// The event number n fixes both the slot, n % 256, and the sequence, 2n + 2: event 0 writes slot 0
// with 2, event 256 reuses it with 514. A number is used up even when publishing fails, so
// event_count includes such drops.
void RecordEvent(std::string_view operation, std::string_view state, std::string_view detail,
                 std::uint64_t operation_id) {
  Channel* channel = Attached();
  if (!channel) return;
  ChannelHeader& header = channel->Header();
  try {
    nlohmann::json event = nlohmann::json::object();
    // This cut counts bytes before escaping. Escaping can lengthen the text again, so the finished
    // JSON is measured once more below.
    event["detail"] = std::string(detail.substr(0, std::min(detail.size(), kMaxDetailBytes)));
    event["operation"] = std::string(operation);
    event["operation_id"] = operation_id;
    event["state"] = std::string(state);
    std::string text = event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::uint64_t n = Atomic(header.event_count).fetch_add(1);
    if (text.size() > kMaxSlotText) Atomic(header.events_truncated).fetch_add(1);
    if (!ChannelSlot::Publish(channel->RingSlot(n % kRingSlots), 2 * n + 2, text))
      Atomic(header.events_dropped).fetch_add(1);
  } catch (...) {
    Atomic(header.events_dropped).fetch_add(1);
  }
}

std::uint64_t BeginOperation(std::string_view operation, std::string_view detail) {
  std::uint64_t id = State().operation_ids.fetch_add(1) + 1;
  RecordEvent(operation, "begin", detail, id);
  return id;
}

// The time is stored before the count is raised, so a reader that acquires the new count sees this
// time or a later store.
void MarkProgress(std::uint32_t lane) {
  Channel* channel = Attached();
  if (!channel || lane >= kLaneCount) return;
  ChannelHeader& header = channel->Header();
  Atomic(header.progress_ms[lane]).store(MonotonicMilliseconds(), std::memory_order_relaxed);
  Atomic(header.progress_count[lane]).fetch_add(1);
}

// The depth counts overlapping busy spans, so each true needs a matching false. The step from 0 to
// 1 alone stamps the time: after two true calls and one false, the lane is still busy since the
// first.
void SetLaneBusy(std::uint32_t lane, bool busy) {
  Channel* channel = Attached();
  if (!channel || lane >= kLaneCount) return;
  ChannelHeader& header = channel->Header();
  if (busy) {
    if (Atomic(header.busy_depth[lane]).fetch_add(1) == 0)
      Atomic(header.busy_since_ms[lane]).store(MonotonicMilliseconds(), std::memory_order_relaxed);
  } else {
    Atomic(header.busy_depth[lane]).fetch_sub(1);
  }
}

std::size_t AppendEscaped(char* out, std::string_view text, std::size_t limit, bool& cut) {
  cut = false;
  std::string quoted;
  try {
    quoted = nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (...) {
    // Out of memory while the process fails: the field stays empty, and counts as cut.
    cut = !text.empty();
    return 0;
  }
  // Drops the quotation marks the serialiser puts around the string.
  const std::string_view escaped(quoted.data() + 1, quoted.size() - 2);
  // The field ends before the first escape sequence or UTF-8 character that
  // would pass the limit; neither is ever split.
  std::size_t written = 0;
  while (written < escaped.size()) {
    const auto lead = static_cast<unsigned char>(escaped[written]);
    std::size_t unit = 1;
    if (lead == '\\') {
      // A backslash from the serialiser is always followed by another character, so the look-ahead
      // stays in range. The "u" form has four hexadecimal digits, 6 bytes in all.
      unit = escaped[written + 1] == 'u' ? 6 : 2;
    } else if (lead >= 0xC0) {
      unit = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    }
    // With limit 3 and the text ab", the two letters fit, but the escaped quotation mark would end
    // at 4, so 2 is returned and cut is set.
    if (written + unit > limit) {
      cut = true;
      break;
    }
    written += unit;
  }
  std::memcpy(out, escaped.data(), written);
  return written;
}

// The first failure wins: moving the sequence from 0 to 1 claims the slot, and later calls find it
// non-zero and return.
void RecordFatal(std::string_view operation, std::string_view evidence) {
  Channel* channel = Attached();
  if (!channel) return;
  ChannelHeader& header = channel->Header();
  ChannelSlot& slot = channel->FatalSlot();
  std::uint64_t empty = 0;
  if (!Atomic(slot.sequence).compare_exchange_strong(empty, 1)) return;
  // The longest text is 14 + 250 + 14 + 1600 + 2 = 1880 bytes, so it fits with its terminator.
  // Raising either limit must keep that sum below 2048.
  char text[kSlotTextSize];
  std::size_t n = 0;
  auto put = [&](std::string_view s) {
    std::memcpy(text + n, s.data(), s.size());
    n += s.size();
  };
  bool cut = false;
  put("{\"operation\":\"");
  n += AppendEscaped(text + n, operation, kFatalOperationLimit, cut);
  if (cut) Atomic(header.events_truncated).fetch_add(1);
  put("\",\"evidence\":\"");
  n += AppendEscaped(text + n, evidence, kFatalEvidenceLimit, cut);
  if (cut) Atomic(header.events_truncated).fetch_add(1);
  put("\"}");
  text[n] = '\0';
  std::atomic_thread_fence(std::memory_order_release);
  Atomic(slot.time_ms).store(MonotonicMilliseconds(), std::memory_order_relaxed);
  Atomic(slot.thread).store(platform::CurrentThreadId(), std::memory_order_relaxed);
  std::memcpy(slot.text, text, n + 1);
  Atomic(slot.sequence).store(2, std::memory_order_release);
}

void RecordRequestedExit(std::string_view detail) {
  Channel* channel = Attached();
  if (!channel) return;
  // Recorded before the flag is set, so a supervisor that sees the flag can already find the
  // detail in the ring, unless the event was dropped.
  RecordEvent("process-exit", "requested", detail, 0);
  Atomic(channel->Header().exit_requested).store(1);
}

void SetCollectorState(bool ready, std::string_view detail) {
  Channel* channel = Attached();
  if (!channel) return;
  RecordEvent("collector", ready ? "ready" : "degraded", detail, 0);
  // 1 is ready and 2 degraded; the zeroed file's 0 means that nothing was reported yet.
  Atomic(channel->Header().collector_state).store(ready ? 1u : 2u);
}

bool IsCollectorReady() {
  Channel* channel = Attached();
  return channel && LoadShared(channel->Header().collector_state) == 1;
}

void RecordMetadata(std::string_view key, std::string_view value) { RecordEvent(key, "metadata", value, 0); }

void RequestSnapshot() {
  Channel* channel = Attached();
  if (!channel) return;
  Atomic(channel->Header().snapshot_requests).fetch_add(1);
}

// Most significant digit first: 0x1F gives fourteen zeros, then 1f. Writes 17 characters and no
// terminator.
void AppendHexWord(char* out, std::uint64_t value) {
  static const char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 16; ++i) out[i] = kHex[(value >> (60 - 4 * i)) & 15];
  out[16] = ' ';
}

std::size_t GuestContextWords(char* out, std::uint64_t native_pc, std::uint64_t fault_address, std::uint32_t kind,
                              std::uint32_t guest_thread, std::uint64_t guest_memory_base,
                              const std::uint64_t* registers, std::uint64_t lr, std::uint64_t ctr,
                              std::uint32_t access) {
  // Words 0 to 6 are set here, 7 to 38 hold the registers (zeros for a null pointer) and 39 the
  // access. Word k starts at byte 17 * k, so register 3, word 10, starts at 170.
  std::uint64_t words[40] = {native_pc, fault_address, kind, guest_thread, guest_memory_base, lr, ctr};
  for (int i = 0; i < 32; ++i) words[7 + i] = registers ? registers[i] : 0;
  words[39] = access;
  for (int i = 0; i < 40; ++i) AppendHexWord(out + 17 * i, words[i]);
  out[680] = '\0';
  return 680;
}

void WriteGuestContext(std::uint64_t native_pc, std::uint64_t fault_address, std::uint32_t kind,
                       std::uint32_t guest_thread, std::uint64_t guest_memory_base, const std::uint64_t* registers,
                       std::uint64_t lr, std::uint64_t ctr, std::uint32_t access) {
  Channel* channel = Attached();
  if (!channel) return;
  char text[1024];
  std::size_t n = GuestContextWords(text, native_pc, fault_address, kind, guest_thread, guest_memory_base, registers,
                                    lr, ctr, access);
  // All records share one slot, so a newer one replaces the older. The growing sequence keeps a
  // late writer with a smaller m from overwriting it.
  std::uint64_t m = State().guest_context_records.fetch_add(1);
  if (!ChannelSlot::Publish(channel->GuestContextSlot(), 2 * m + 2, std::string_view(text, n)))
    Atomic(channel->Header().events_dropped).fetch_add(1);
}

std::filesystem::path SessionDirectory() { return State().session; }

std::filesystem::path IncidentsDirectory() {
  const auto& session = State().session;
  return session.empty() ? std::filesystem::path() : session.parent_path();
}

std::string SessionId() {
  const auto& session = State().session;
  return session.empty() ? std::string() : PathText(session.filename());
}

// Goes through u8string so that the bytes are UTF-8 whatever the system's narrow encoding is.
std::string PathText(const std::filesystem::path& path) {
  auto text = path.u8string();
  return std::string(text.begin(), text.end());
}

std::filesystem::path PathFromText(std::string_view utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

}  // namespace quenmark::incidents
