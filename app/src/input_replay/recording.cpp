/*
 * Writes input as lines of text and reads them back into per-device tracks. Recorder puts a header
 * first, then D lines for devices, P for player assignments, S for states and K for keystrokes;
 * ReadRecording checks the header and hands the remaining lines to ReadLine. Every S, K and P line
 * carries both a time and a read count, and the reader keeps one of them as the key for replay.
 * The recorder's counters and last written values are guarded by write_mutex_, while InputClock
 * has its own lock.
 */
#include "input_replay/recording.h"
#include "platform/bounded_read.h"

#include <charconv>
#include <chrono>
#include <limits>
#include <type_traits>

namespace quenmark::input_replay {
namespace {

uint16_t Load16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
// Big-endian, like the other three helpers. The bytes are widened before shifting, since a byte of
// 0x80 or more shifted by 24 would not fit an int.
uint32_t Load32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}
// Keeps the low 16 bits, which Store32 relies on for its second half and EncodeState for negative
// stick values: -1 is stored as FF FF.
void Store16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void Store32(uint8_t* p, uint32_t v) {
  Store16(p, v >> 16);
  Store16(p + 2, v);
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f' || c == '\n'; }

// Reads the fields of one record line, each a decimal number after optional
// blanks. A field that is missing, malformed or out of range fails the read.
class Fields {
 public:
  explicit Fields(std::string_view text) : text_(text) {}

  template <typename T>
  bool Read(T& value) {
    SkipBlanks();
    size_t end = 0;
    while (end < text_.size() && !IsBlank(text_[end])) ++end;
    std::string_view token = text_.substr(0, end);
    // The token is consumed even when it turns out to be bad, so the next read starts at the
    // following field.
    text_.remove_prefix(end);
    if (token.empty()) return false;
    if (std::is_unsigned_v<T> && token.front() == '-') return false;
    T parsed{};
    auto [stop, error] = std::from_chars(token.data(), token.data() + token.size(), parsed);
    // The whole token must be a number in range: "12x" fails, and so does 3000000000 for an
    // int32_t. The caller's value is left untouched on failure.
    if (error != std::errc() || stop != token.data() + token.size()) return false;
    value = parsed;
    return true;
  }

  void SkipBlanks() {
    while (!text_.empty() && IsBlank(text_.front())) text_.remove_prefix(1);
  }
  std::string_view Rest() const { return text_; }

 private:
  std::string_view text_;
};

// A device name is written up to the end of its line, so a line break inside
// it would cut the record and turn the rest into a line of its own.
std::string OneLine(std::string_view name) {
  std::string text(name);
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

// Adds one line to the recording. Blank lines, unknown types and incomplete S, K or P lines are
// skipped without failing the load.
void ReadLine(std::string_view line, bool by_time, Recording& out) {
  size_t start = 0;
  while (start < line.size() && IsBlank(line[start])) ++start;
  if (start == line.size()) return;
  char type = line[start];
  Fields fields(line.substr(start + 1));
  auto track_of = [&](uint64_t id) -> DeviceTrack* {
    auto it = out.tracks.find(id);
    return it == out.tracks.end() ? nullptr : &it->second;
  };
  switch (type) {
    case 'D': {
      RecordedDevice device;
      int32_t excluded = 0;
      // A bad id or flag falls back to 0 instead of dropping the device. "D 5 0 Pad One" gives id
      // 5, not excluded, name "Pad One".
      if (!fields.Read(device.id)) device.id = 0;
      if (!fields.Read(excluded)) excluded = 0;
      fields.SkipBlanks();
      device.excluded = excluded != 0;
      device.name = std::string(fields.Rest());
      // Keeps the existing track when an id is declared again, so events already read are not
      // lost.
      out.tracks.try_emplace(device.id);
      out.devices.push_back(std::move(device));
      break;
    }
    case 'K': {
      uint64_t t = 0, reads = 0, id = 0;
      uint32_t vk = 0, unicode = 0, flags = 0, user = 0, hid = 0;
      if (!fields.Read(t) || !fields.Read(reads) || !fields.Read(id) || !fields.Read(vk) || !fields.Read(unicode) ||
          !fields.Read(flags) || !fields.Read(user) || !fields.Read(hid)) {
        return;
      }
      // Events count only after the D line of their device; earlier ones are dropped.
      DeviceTrack* track = track_of(id);
      if (!track) return;
      RecordedKeystroke keystroke;
      keystroke.key = by_time ? t : reads;
      // Rebuilds the byte layout that KeystrokeRead takes apart, so the replay can copy the image
      // out unchanged.
      Store16(&keystroke.image[0], vk);
      Store16(&keystroke.image[2], unicode);
      Store16(&keystroke.image[4], flags);
      keystroke.image[6] = static_cast<uint8_t>(user);
      keystroke.image[7] = static_cast<uint8_t>(hid);
      track->keystrokes.push_back(keystroke);
      // Uses the time even when the keys are read counts, so the length stays in microseconds.
      out.length = std::max(out.length, t);
      break;
    }
    case 'P': {
      uint64_t t = 0, reads = 0, id = 0;
      int32_t player = 0;
      if (!fields.Read(t) || !fields.Read(reads) || !fields.Read(id) || !fields.Read(player)) return;
      DeviceTrack* track = track_of(id);
      // -1 stands for no player, and 0 to 3 are the users DevicesForUser answers for.
      if (!track || player < -1 || player > 3) return;
      track->assignments.push_back({by_time ? t : reads, player});
      out.has_assignments = true;
      out.length = std::max(out.length, t);
      break;
    }
    case 'S': {
      uint64_t t = 0, reads = 0, id = 0;
      StateValues v;
      if (!fields.Read(t) || !fields.Read(reads) || !fields.Read(id) || !fields.Read(v.packet) ||
          !fields.Read(v.buttons) || !fields.Read(v.left_trigger) || !fields.Read(v.right_trigger) ||
          !fields.Read(v.left_x) || !fields.Read(v.left_y) || !fields.Read(v.right_x) || !fields.Read(v.right_y)) {
        return;
      }
      DeviceTrack* track = track_of(id);
      if (!track) return;
      // Lines are kept in file order, not sorted. The replay cursors stop at the first key still
      // ahead, so a smaller key behind it has to wait.
      track->states.push_back({by_time ? t : reads, v});
      out.length = std::max(out.length, t);
      break;
    }
    default:
      break;
  }
}

}  // namespace

int64_t SteadyNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Adds up the time between calls in microseconds. The first call just sets the starting point, and
// a clock that steps back adds nothing but becomes the new reference.
uint64_t InputClock::Now() {
  std::lock_guard lock(mutex_);
  int64_t now = source_();
  if (started_) {
    // Compared before subtracting: a clock that jumps far either way must not
    // overflow the step.
    if (now > last_) {
      uint64_t step = static_cast<uint64_t>(now) - static_cast<uint64_t>(last_);
      // One step counts for at most 100 ms, so a pause of 5 s adds 100,000, while 16,666,667 ns
      // adds 16,666.
      total_ += std::min<uint64_t>(step / 1000, 100000);
    }
  }
  started_ = true;
  last_ = now;
  return total_;
}

// Takes the 16-byte big-endian state apart; EncodeState is the inverse. The casts to int16_t
// restore the sign, so FF FF becomes -1 and not 65535.
StateValues DecodeState(const uint8_t* s) {
  StateValues v;
  v.packet = Load32(s);
  v.buttons = Load16(s + 4);
  v.left_trigger = s[6];
  v.right_trigger = s[7];
  v.left_x = static_cast<int16_t>(Load16(s + 8));
  v.left_y = static_cast<int16_t>(Load16(s + 10));
  v.right_x = static_cast<int16_t>(Load16(s + 12));
  v.right_y = static_cast<int16_t>(Load16(s + 14));
  return v;
}

void EncodeState(const StateValues& v, uint8_t* s) {
  Store32(s, v.packet);
  Store16(s + 4, v.buttons);
  s[6] = static_cast<uint8_t>(v.left_trigger);
  s[7] = static_cast<uint8_t>(v.right_trigger);
  Store16(s + 8, static_cast<uint32_t>(v.left_x));
  Store16(s + 10, static_cast<uint32_t>(v.left_y));
  Store16(s + 12, static_cast<uint32_t>(v.right_x));
  Store16(s + 14, static_cast<uint32_t>(v.right_y));
}

Recorder::Recorder(const std::filesystem::path& path, TimeSource source)
    : clock_(std::move(source)), file_(path, quenmark::platform::OutputMode::Recreate) {
  // Must be the first line, or ReadRecording refuses the file.
  Line(std::string(kRecordingHeader));
}

// Callers other than the constructor hold write_mutex_. Flushing each line keeps it from waiting
// in the stream's buffer if the program ends abruptly.
void Recorder::Line(const std::string& line) {
  file_ << line << '\n';
  file_.flush();
}

// Writes changes only, with write_mutex_ held by the caller. A device's first assignment is
// written even when it is -1.
void Recorder::WriteAssignment(uint64_t id, int32_t player) {
  auto it = last_players_.find(id);
  if (it != last_players_.end() && it->second == player) return;
  last_players_[id] = player;
  uint64_t t = clock_.Now();
  uint64_t reads = state_reads_[id] + keystroke_reads_[id];
  Line("P " + std::to_string(t) + ' ' + std::to_string(reads) + ' ' + std::to_string(id) + ' ' +
       std::to_string(player));
}

void Recorder::Listed(uint64_t id, bool excluded, std::string_view name, std::optional<int32_t> player) {
  std::lock_guard lock(write_mutex_);
  // A device is declared once, and before its assignment, because the reader drops a P line for an
  // unknown id.
  if (announced_.insert(id).second) {
    Line("D " + std::to_string(id) + ' ' + (excluded ? '1' : '0') + ' ' + OneLine(name));
  }
  if (player) WriteAssignment(id, *player);
}

void Recorder::Gone(uint64_t id) {
  std::lock_guard lock(write_mutex_);
  WriteAssignment(id, -1);
}

void Recorder::StateRead(uint64_t id, uint64_t t, uint32_t status, const uint8_t* guest_state) {
  std::lock_guard lock(write_mutex_);
  // Counted before the status check, so failed reads advance the number as they do in
  // ReplayDriver::ReadState.
  uint64_t reads = state_reads_[id]++;
  if (status != 0 || !guest_state) return;
  StateValues v = DecodeState(guest_state);
  auto [it, inserted] = last_states_.try_emplace(id, v);
  if (!inserted) {
    // An unchanged state needs no line, as the replay repeats the last one it reached.
    if (it->second == v) return;
    it->second = v;
  }
  Line("S " + std::to_string(t) + ' ' + std::to_string(reads) + ' ' + std::to_string(id) + ' ' +
       std::to_string(v.packet) + ' ' + std::to_string(v.buttons) + ' ' + std::to_string(v.left_trigger) + ' ' +
       std::to_string(v.right_trigger) + ' ' + std::to_string(v.left_x) + ' ' + std::to_string(v.left_y) + ' ' +
       std::to_string(v.right_x) + ' ' + std::to_string(v.right_y));
}

// Equal keystrokes in a row are all written, since each is an event of its own.
void Recorder::KeystrokeRead(uint64_t id, uint64_t t, uint32_t status, const uint8_t* k) {
  std::lock_guard lock(write_mutex_);
  uint64_t reads = keystroke_reads_[id]++;
  if (status != 0 || !k) return;
  Line("K " + std::to_string(t) + ' ' + std::to_string(reads) + ' ' + std::to_string(id) + ' ' +
       std::to_string(Load16(k)) + ' ' + std::to_string(Load16(k + 2)) + ' ' + std::to_string(Load16(k + 4)) + ' ' +
       std::to_string(k[6]) + ' ' + std::to_string(k[7]));
}

bool ReadRecording(std::istream& in, bool by_time, Recording& out, std::string& reason) {
  out = Recording();
  std::string line;
  // Compares just the start of the line, so a trailing carriage return does not matter.
  if (!std::getline(in, line) || line.size() < kRecordingHeader.size() ||
      std::string_view(line).substr(0, kRecordingHeader.size()) != kRecordingHeader) {
    reason = kNotARecording;
    return false;
  }
  while (std::getline(in, line)) {
    // Otherwise a file with CRLF line ends would leave the carriage return in the device names.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    ReadLine(line, by_time, out);
  }
  if (out.devices.empty()) {
    reason = kNoDevices;
    return false;
  }
  return true;
}

bool ReadRecordingFile(const std::filesystem::path& path, bool by_time, Recording& out, std::string& reason) {
  platform::InputFile in(path);
  // A recording is read line by line; one beyond the bound is refused before any line.
  if (in.size() > kMaxRecordingBytes) in.setstate(std::ios::failbit);
  return ReadRecording(in, by_time, out, reason);
}

}  // namespace quenmark::input_replay
