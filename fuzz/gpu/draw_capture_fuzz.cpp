// Arbitrary device records through the stand-in title's draw: the capture and
// its inline translation on a recording backend, diagnostics off. The record
// is the stand-in's after its first frame, still holding its objects (shaders,
// declaration, index buffer, targets, command window); the input gives the
// draw's arguments and overwrites any other words of the record. Each input
// must end in a drawn request, a named skip or a named stop, which the stop
// handler hands back here instead of ending the process.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "gpu/d3d/skip_policy.h"
#include "gpu/host/stop.h"
#include "stand_in_title.h"

namespace {

struct CaughtStop {
  std::string reason;
  int code = 0;
};

constexpr std::uint32_t kRecordBytes = 24576;

// Words that hold the title's guest pointers and its command window: the
// title keeps them valid, so the input leaves them alone.
bool Kept(std::uint32_t offset) {
  static constexpr std::uint32_t kKept[] = {0x30,   0x34,   0x38,   0x2E24, 0x308C, 0x3090, 0x3094,
                                            0x3098, 0x309C, 0x30A0, 0x318C, 0x3190, 0x3474};
  return std::find(std::begin(kKept), std::end(kKept), offset) != std::end(kKept);
}

class Harness : public gpu::testing::StandInTitle {
 public:
  Harness() {
    ::unsetenv("VANTOR_NATIVE_DIAGNOSTICS");
    Start(false);
    if (!failures_.empty()) std::abort();
    script_->record = false;
    script_->on_draw = [this](const gpu::DrawRequest&) { ++drawn_; };
    gpu::SetStopHandler([](std::string_view reason, int code) { throw CaughtStop{std::string(reason), code}; });
    Frame();  // caches warm, the scene's state in the record
    // The scene's dirty bits as its draw finds them.
    Set(4 * 2, 0x80000000u);
    Set(4 * 7, 0x80000001u);
    record_.assign(base() + device_, base() + device_ + kRecordBytes);
  }

  void Run(const std::uint8_t* data, std::size_t size) {
    std::memcpy(base() + device_, record_.data(), record_.size());
    std::uint32_t arguments[4] = {4, 0, 0, 6};  // primitive, base vertex, start index, count
    for (std::size_t i = 0; i < 4 && 4 * i + 4 <= size; ++i) std::memcpy(&arguments[i], data + 4 * i, 4);
    arguments[0] &= 0x1F;
    // Mostly small counts; with the top bit, any up to twice the covered limit of 16777215.
    arguments[3] &= (arguments[3] & 0x80000000u) != 0 ? 0x01FFFFFFu : 0x3FFu;
    for (std::size_t at = 16; at + 6 <= size; at += 6) {
      std::uint16_t word = 0;
      std::uint32_t value = 0;
      std::memcpy(&word, data + at, 2);
      std::memcpy(&value, data + at + 2, 4);
      const std::uint32_t offset = 4u * (word % (kRecordBytes / 4));
      if (!Kept(offset)) Set(offset, value);
    }
    const std::uint64_t drawn = drawn_;
    const std::string census = gpu::GuardCensusReport();
    bool stopped = false;
    try {
      Call(sub_82137E00, {device_, arguments[0], arguments[1], arguments[2], arguments[3]});
      std::string report;
      gpu::host::ActiveDispatcher()->Drain(report);
    } catch (const CaughtStop& stop) {
      if (stop.reason.empty() || (stop.code != 86 && stop.code != 88)) std::abort();
      stopped = true;
    }
    const bool requested = drawn_ == drawn + 1;
    const bool skipped = gpu::GuardCensusReport() != census;
    if (drawn_ > drawn + 1 || (!stopped && !requested && !skipped)) std::abort();
  }

 private:
  std::vector<std::uint8_t> record_;
  std::uint64_t drawn_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Harness* harness = new Harness();
  harness->Run(data, size);
  return 0;
}
