// The recorder's view probe: snapshots of the title's view record and of its
// view manager's block at named points of the frame, and which words changed
// between them, with or without a logic step.
#include <array>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "gpu/interpolation/tick/guest_memory.h"
#include "gpu/presentation/motion_recorder.h"
#include "gpu/presentation/motion_state.h"

namespace gpu {
namespace motion {
namespace {

// Holds the guest address of a pointer to the view record; ProbeView reads the pointer anew each
// time, so a replaced view is still followed.
constexpr std::uint32_t kViewOwnerWord = 0x82709C40;
constexpr std::uint32_t kManagerBlock = 0x82C0F1F8;
constexpr std::uint32_t kViewWords = 650;  // 2600 bytes
constexpr std::uint32_t kBlockWords = 64;  // 256 bytes
constexpr std::uint32_t kWords = kViewWords + kBlockWords;
constexpr std::array<const char*, kStageCount> kStageNames = {"view_start",  "display_in",  "camera_in",
                                                             "camera_out",  "display_out", "delivered"};

struct ViewProbe {
  std::mutex mutex;
  // The view's 650 words come first and the manager block's 64 follow, so index 650 is the block's
  // first word.
  std::array<std::uint32_t, kWords> previous{};
  // -1 means there is no earlier snapshot, so the next probe only stores its own.
  int previous_stage = -1;
  std::uint64_t compares[2][kStageCount][kStageCount] = {};
  // Indexed by logic step (1 with, 0 without), earlier stage, later stage and word; each entry
  // counts the compares in which that word differed.
  std::uint64_t words[2][kStageCount][kStageCount][kWords] = {};
  std::string description;
};

ViewProbe& State() {
  static ViewProbe* probe = new ViewProbe();  // 400 KiB of tables, alive for the process
  return *probe;
}

std::string Hex(std::uint32_t value) { return fmt::format("\"{:08X}\"", value); }

// The numbers in the keys are decimal byte offsets into the view. The manager is followed one
// level, and a zero pointer gives 0 instead of a read near address zero.
std::string Describe(std::uint32_t view) {
  using tick::GuestWordOrZero;
  const std::uint32_t manager = GuestWordOrZero(kManagerBlock);
  const std::uint32_t first = manager != 0 ? GuestWordOrZero(manager) : 0;
  return fmt::format(R"({{"view":{},"p20":{},"p24":{},"p28":{},"p48":{},"p60":{},"manager":{},"manager_12":{}}})",
                     Hex(view), Hex(GuestWordOrZero(view + 20)), Hex(GuestWordOrZero(view + 24)),
                     Hex(GuestWordOrZero(view + 28)), Hex(GuestWordOrZero(view + 48)), Hex(GuestWordOrZero(view + 60)),
                     Hex(manager), Hex(first != 0 ? GuestWordOrZero(first + 12) : 0));
}

}  // namespace

void ProbeView(Stage stage) {
  const std::uint32_t view = tick::GuestWordOrZero(kViewOwnerWord);
  // 0xFFFFF5D8 plus the view's 2600 bytes is exactly 2^32, so a higher address would wrap while
  // being read.
  if (view == 0 || view > 0xFFFFF5D8) return;
  std::array<std::uint32_t, kWords> snapshot{};
  // Both reads must succeed before shared state is touched; a failed probe leaves the previous
  // snapshot and stage in place, and the next good one compares against those.
  if (!tick::ReadGuestWords(view, snapshot.data(), kViewWords) ||
      !tick::ReadGuestWords(kManagerBlock, snapshot.data() + kViewWords, kBlockWords)) {
    return;
  }
  const int tick = FrameTick().load() ? 1 : 0;
  ViewProbe& p = State();
  // The guest reads are done before the lock is taken, so it covers only the tables.
  std::lock_guard lock(p.mutex);
  if (p.previous_stage >= 0) {
    ++p.compares[tick][p.previous_stage][stage];
    std::uint64_t* counts = p.words[tick][p.previous_stage][stage];
    for (std::uint32_t i = 0; i < kWords; ++i) counts[i] += snapshot[i] != p.previous[i] ? 1 : 0;
  }
  // Each probe becomes the base of the next, so pairs join successive probes, including the last
  // of one frame with the first of the next.
  p.previous = snapshot;
  p.previous_stage = stage;
  if (p.description.empty()) p.description = Describe(view);
}

// Returns a bare "probe" member without enclosing braces, for the caller to place inside an
// object.
std::string ProbeMembers() {
  ViewProbe& p = State();
  std::lock_guard lock(p.mutex);
  std::string out = R"("probe":{"pointers":)" + (p.description.empty() ? std::string("null") : p.description);
  out += R"(,"stages":[)";
  const char* comma = "";
  for (int tick : {1, 0}) {
    for (int from = 0; from < kStageCount; ++from) {
      for (int to = 0; to < kStageCount; ++to) {
        // Stage pairs that never followed each other are left out.
        if (p.compares[tick][from][to] == 0) continue;
        const std::uint64_t* counts = p.words[tick][from][to];
        out += fmt::format(R"({}{{"tick":{},"from":"{}","to":"{}","compares":{},"view":{},"copy":{}}})", comma,
                           tick == 1, kStageNames[from], kStageNames[to], p.compares[tick][from][to],
                           FormatChangeRuns(counts, 0, kViewWords), FormatChangeRuns(counts, kViewWords, kWords));
        comma = ",";
      }
    }
  }
  return out + "]}";
}

void ResetProbe() {
  ViewProbe& p = State();
  std::lock_guard lock(p.mutex);
  p.previous.fill(0);
  p.previous_stage = -1;
  std::fill(&p.compares[0][0][0], &p.compares[0][0][0] + sizeof(p.compares) / sizeof(std::uint64_t), 0);
  std::fill(&p.words[0][0][0][0], &p.words[0][0][0][0] + sizeof(p.words) / sizeof(std::uint64_t), 0);
  p.description.clear();
}

}  // namespace motion

// Merges neighbouring changed words into [first byte, last byte, largest count], with offsets
// relative to first. Counts {0,3,5,0,2} from 0 to 5 give [[4,11,5],[16,19,2]].
std::string FormatChangeRuns(const std::uint64_t* counts, std::uint32_t first, std::uint32_t end) {
  std::string out = "[";
  const char* comma = "";
  for (std::uint32_t i = first; i < end;) {
    if (counts[i] == 0) {
      ++i;
      continue;
    }
    const std::uint32_t start = i;
    std::uint64_t largest = 0;
    for (; i < end && counts[i] != 0; ++i) largest = std::max(largest, counts[i]);
    out += fmt::format("{}[{},{},{}]", comma, (start - first) * 4, (i - first) * 4 - 1, largest);
    comma = ",";
  }
  return out + "]";
}

}  // namespace gpu
