// The video exports driven as the title calls them: arguments in r3 to r10
// and on the guest stack, results in r3, records in guest memory.
#include <bit>
#include <cmath>
#include <string>
#include <vector>

#include <vantor/cvar.h>
#include <vantor/system/graphics_system.h>

#include "kernel/kernel_exports.h"
#include "kernel_test_support.h"

namespace {

using namespace vantor::kernel::xboxkrnl;
using quenmark::test::KernelTest;

// Sets display settings for one test and puts every one back to its default.
class DisplaySettings {
 public:
  // The list that Reset works through. A setting changed by a test but absent here would keep its
  // value for the tests that follow.
  static constexpr const char* kNames[] = {"video_mode_width", "video_mode_height", "video_mode_refresh_rate",
                                           "window_width",     "window_height",     "resolution"};
  // Resets on the way in as well, so a test starts from the defaults even if something earlier
  // changed a setting.
  DisplaySettings() { Reset(); }
  ~DisplaySettings() { Reset(); }
  void Set(const char* name, const std::string& value) {
    // A failed ASSERT only returns from this function. The calling test is marked as failed but
    // goes on running.
    ASSERT_TRUE(vantor::cvar::SetFlagByName(name, value)) << name << "=" << value;
  }
  static void Reset() {
    for (const char* name : kNames) {
      const vantor::cvar::FlagEntry* entry = vantor::cvar::GetFlagInfo(name);
      // Stops before a null entry is read on the next line, which would crash the run instead of
      // failing one test.
      ASSERT_NE(entry, nullptr) << name;
      vantor::cvar::SetFlagByName(name, entry->default_text);
    }
  }
};

class VideoExports : public KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    // The warnings for absent GPU emulation are given once per export. Without this reset, a count
    // of 1 would depend on which tests ran earlier in the same process.
    ResetNoGpuEmulationWarnings();
  }
  // As a member it is built before SetUp and destroyed after the test body, so the defaults return
  // even when an ASSERT ends the test early.
  DisplaySettings settings_;
};

TEST(ParseResolution, AcceptsSizesAndPresetsAndRejectsTheRest) {
  struct Case {
    const char* text;
    bool accepted;
    int32_t width;
    int32_t height;
  };
  // Case, spaces, underscores and hyphens do not count, so "1-440-p" reads as the preset 1440p and
  // gives 2560 by 1440. Each side must be above 0 and fit int32_t: 2147483647 is taken, while
  // 2147483648 is refused instead of wrapping. A bare "720" is neither a size nor a preset.
  const Case cases[] = {
      {"1920x1080", true, 1920, 1080},   {" 1920 X 1080 ", true, 1920, 1080}, {"1_920x1_080", true, 1920, 1080},
      {"4K", true, 3840, 2160},          {"4k", true, 3840, 2160},            {"2160P", true, 3840, 2160},
      {"480p", true, 640, 480},          {"1-440-p", true, 2560, 1440},       {"1280x", false, 0, 0},
      {"x720", false, 0, 0},             {"1920x1080x3", false, 0, 0},        {"720", false, 0, 0},
      {"0x720", false, 0, 0},            {"2147483648x720", false, 0, 0},     {"2147483647x1", true, 2147483647, 1},
      {"", false, 0, 0},                 {" _- ", false, 0, 0},               {"+1280x720", false, 0, 0},
      {"1280x720p", false, 0, 0},        {"8k", false, 0, 0},
  };
  for (const Case& c : cases) {
    // Accepted sizes are positive, so -7 still standing after the call proves that a rejected text
    // leaves both outputs alone.
    int32_t width = -7;
    int32_t height = -7;
    EXPECT_EQ(ParseResolution(c.text, width, height), c.accepted) << c.text;
    EXPECT_EQ(width, c.accepted ? c.width : -7) << c.text;
    EXPECT_EQ(height, c.accepted ? c.height : -7) << c.text;
  }
}

TEST_F(VideoExports, VideoModeFlagsAndDisplayInformationFollowTheSettings) {
  struct Case {
    std::vector<std::pair<const char*, std::string>> settings;
    uint32_t width;
    uint32_t height;
    uint32_t widescreen;
    uint32_t hd;
    uint32_t flags;
  };
  // Each dimension is settled by itself: video mode first, then window, then resolution text. In
  // the 1024 case the width comes from the video mode, and the height, set by neither mode nor
  // window, comes from "4k". Widescreen begins at exactly 4:3, so 640x480 counts and 640x481 does
  // not. The limits turn 5000x100 into 4095x480. In the flags, 1 stands for widescreen and 2 for
  // HD, and 4 appears from a width of 1920 up.
  const Case cases[] = {
      {{}, 1280, 720, 1, 1, 3},  // the defaults
      {{{"video_mode_width", "1920"}, {"video_mode_height", "1080"}}, 1920, 1080, 1, 1, 7},
      {{{"video_mode_width", "800"}, {"video_mode_height", "600"}}, 800, 600, 1, 0, 1},
      {{{"video_mode_width", "640"}, {"video_mode_height", "480"}}, 640, 480, 1, 0, 1},
      {{{"video_mode_width", "640"}, {"video_mode_height", "481"}}, 640, 481, 0, 0, 0},
      {{{"video_mode_width", "5000"}, {"video_mode_height", "100"}}, 4095, 480, 1, 1, 7},
      {{{"window_width", "1600"}, {"window_height", "900"}}, 1600, 900, 1, 1, 3},
      // A window size of 0 or below is passed over for the resolution text.
      {{{"window_width", "-5"}, {"window_height", "0"}, {"resolution", "1920 x 1080"}}, 1920, 1080, 1, 1, 7},
      {{{"resolution", "4k"}}, 3840, 2160, 1, 1, 7},
      // An explicit video mode wins over the window and the resolution.
      {{{"video_mode_width", "1024"}, {"window_width", "1600"}, {"resolution", "4k"}}, 1024, 2160, 0, 1, 2},
      // A rejected resolution falls through to the video mode defaults.
      {{{"resolution", "1280x"}}, 1280, 720, 1, 1, 3},
  };
  const uint32_t record = Scratch(0x100);
  const uint32_t info = Scratch(0x200);
  for (const Case& c : cases) {
    // Cases name only the settings they change, so those of the previous case have to be cleared
    // first.
    DisplaySettings::Reset();
    for (const auto& [name, value] : c.settings) settings_.Set(name, value);
    // Labels failures with the size as one number, such as 12800720 for 1280x720.
    SCOPED_TRACE(c.width * 10000 + c.height);

    // A pattern other than 0 shows that the zero words of the record are really written, and that
    // the bytes after it are not.
    std::memset(Host(record), 0xCD, 64);
    Args({record});
    // Junk above the low 32 bits: the handler must take only the low half as the guest address and
    // leave the whole register as it was.
    ctx_.r3.u64 |= 0xABCD000000000000ull;
    const uint64_t r3 = ctx_.r3.u64;
    Call(__imp__VdQueryVideoMode);
    EXPECT_EQ(ctx_.r3.u64, r3) << "no result";
    // Twelve words make the 48 bytes of the record. Word 5 is the refresh rate as the bits of a
    // float, 60.0 by default.
    const uint32_t expected[12] = {c.width, c.height, 0, c.widescreen, c.hd, std::bit_cast<uint32_t>(60.0f),
                                   1,       0x4A,     1, 0,            0,    0};
    for (uint32_t i = 0; i < 12; ++i) EXPECT_EQ(Load32(record + i * 4), expected[i]) << "word " << i;
    EXPECT_EQ(Load32(record + 48), 0xCDCDCDCDu) << "48 bytes only";

    // The flags are compared as 64 bits, so any of these ones left in the upper half would fail
    // the test.
    ctx_.r3.u64 = 0xFFFFFFFFFFFFFFFFull;
    Call(__imp__VdQueryVideoFlags);
    EXPECT_EQ(ctx_.r3.u64, c.flags);

    std::memset(Host(info), 0xCD, 96);
    Args({info});
    Call(__imp__VdGetCurrentDisplayInformation);
    auto u16 = [&](uint32_t offset) { return vantor::load_and_swap<uint16_t>(Host(info + offset)); };
    EXPECT_EQ(u16(0), c.width);
    EXPECT_EQ(u16(2), c.height);
    for (uint32_t offset : {16u, 24u}) EXPECT_EQ(Load32(info + offset), c.width);
    for (uint32_t offset : {20u, 28u}) EXPECT_EQ(Load32(info + offset), c.height);
    EXPECT_EQ(Load32(info + 32), 1u);
    EXPECT_EQ(Load32(info + 48), 1u);
    // A quarter of the size by integer division: 1280x720 gives 320x180, and an uneven 4095 gives
    // 1023.
    EXPECT_EQ(u16(64), c.width / 4);
    EXPECT_EQ(u16(66), c.height / 4);
    EXPECT_EQ(u16(68), c.width / 4);
    EXPECT_EQ(u16(70), c.height / 4);
    EXPECT_EQ(u16(72), c.width);
    EXPECT_EQ(u16(74), c.height);
    EXPECT_EQ(Load32(info + 76), std::bit_cast<uint32_t>(60.0f));
    EXPECT_EQ(u16(86), c.width);
    // The fields that must be zero. Together with the checks around them they cover all 88 bytes,
    // so a field left at the fill pattern is found.
    for (uint32_t offset : {4u, 8u, 12u, 36u, 40u, 44u, 52u, 56u, 60u, 80u}) {
      EXPECT_EQ(Load32(info + offset), 0u) << "offset " << offset;
    }
    EXPECT_EQ(u16(84), 0u);
    EXPECT_EQ(Load32(info + 88), 0xCDCDCDCDu) << "88 bytes only";
  }
}

TEST_F(VideoExports, RefreshRateIsClampedAndStoredAsSinglePrecision) {
  const struct {
    const char* text;
    // The limits are 24 and 240, and both are allowed values themselves. 59.94 shows that the
    // fraction survives and is not rounded to a whole rate.
    float expected;
  } cases[] = {{"300", 240.0f}, {"10", 24.0f}, {"59.94", 59.94f}, {"240", 240.0f}, {"24", 24.0f}};
  const uint32_t record = Scratch(0x100);
  for (const auto& c : cases) {
    settings_.Set("video_mode_refresh_rate", c.text);
    Args({record});
    Call(__imp__VdQueryVideoMode);
    // Compares bits rather than values, so the word has to be exactly the nearest float.
    EXPECT_EQ(Load32(record + 20), std::bit_cast<uint32_t>(c.expected)) << c.text;
  }
}

TEST_F(VideoExports, DisplayGammaAndNullRecordPointers) {
  const uint32_t type = Scratch(0x10);
  const uint32_t power = Scratch(0x14);
  Args({type, power});
  Call(__imp__VdGetCurrentDisplayGamma);
  EXPECT_EQ(Load32(type), 2u);
  // These bits are the float nearest to 20/9, which the next check repeats as a readable number.
  EXPECT_EQ(Load32(power), 0x400E38E4u);
  EXPECT_FLOAT_EQ(std::bit_cast<float>(Load32(power)), 2.2222223f);

  // Guest pointers of 0 are ignored, not dereferenced.
  for (PPCFunc* handler : {__imp__VdQueryVideoMode, __imp__VdGetCurrentDisplayInformation,
                           __imp__VdGetCurrentDisplayGamma, __imp__VdGetSystemCommandBuffer, __imp__VdSwap}) {
    Args({0, 0});
    // Offsets 84 and 92 from r1 are the stack slots of arguments 9 and 10, where VdSwap finds its
    // last two pointers. Old stack contents there would not be null.
    Store32(ctx_.r1.u32 + 84, 0);
    Store32(ctx_.r1.u32 + 92, 0);
    Call(handler);
    EXPECT_EQ(ctx_.r3.u64, 0u);
  }
}

TEST_F(VideoExports, FixedAnswers) {
  const struct {
    PPCFunc* handler;
    uint64_t result;  // ~0: r3 untouched
  } cases[] = {
      {__imp__VdSetDisplayMode, 0},
      {__imp__VdSetDisplayModeOverride, 0},
      {__imp__VdInitializeEngines, 1},
      {__imp__VdShutdownEngines, ~0ull},
      {__imp__VdGetGraphicsAsicID, 0x11},
      {__imp__VdEnableDisableClockGating, 0},
      {__imp__VdCallGraphicsNotificationRoutines, 0},
      {__imp__VdIsHSIOTrainingSucceeded, 1},
      {__imp__VdRetrainEDRAMWorker, 0},
      {__imp__VdRetrainEDRAM, 0},
      {__imp__VdSetSystemCommandBufferGpuIdentifierAddress, ~0ull},
  };
  for (const auto& c : cases) {
    // With all bits set beforehand, a handler without a result leaves ~0, and one with a result
    // must replace the full 64 bits.
    ctx_.r3.u64 = ~0ull;
    Call(c.handler);
    EXPECT_EQ(ctx_.r3.u64, c.result);
  }
}

TEST_F(VideoExports, SystemCommandBufferAndScalerWords) {
  const uint32_t buffer = Scratch(0x100);
  const uint32_t identifier = Scratch(0x300);
  // The record takes 148 bytes. The last four of these 152 are a guard that must keep the pattern.
  std::memset(Host(buffer), 0xCD, 152);
  Args({buffer, identifier});
  Call(__imp__VdGetSystemCommandBuffer);
  EXPECT_EQ(Load32(buffer), 0xBEEF0000u);
  // An ASSERT, so a record that was not cleared reports its first wrong byte and not all 144.
  for (uint32_t offset = 4; offset < 148; ++offset) ASSERT_EQ(Host(buffer)[offset], 0) << offset;
  EXPECT_EQ(Load32(buffer + 148), 0xCDCDCDCDu);
  EXPECT_EQ(Load32(identifier), 0xBEEF0001u);

  // The array pointer and the count are arguments 11 and 12, on the stack.
  const uint32_t words = Scratch(0x400);
  // A count of 0 must write nothing. A count of 5 fills words 0 to 4 and leaves words 5 to 7 at
  // the pattern.
  for (uint32_t count : {0u, 5u}) {
    std::memset(Host(words), 0xCD, 32);
    // The ten arguments in front are all different, so a handler that took its count from the
    // wrong place, say argument 10, would return 10 and fail.
    Args({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, words, count});
    Call(__imp__VdInitializeScalerCommandBuffer);
    EXPECT_EQ(ctx_.r3.u64, count);
    for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(Load32(words + i * 4), i < count ? 0x80000000u : 0xCDCDCDCDu) << i;
  }
  Args({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0, 5});
  Call(__imp__VdInitializeScalerCommandBuffer);
  EXPECT_EQ(ctx_.r3.u64, 0u) << "nothing written through a null array";
}

TEST_F(VideoExports, PersistDisplayAllocatesPhysicalBlock) {
  const uint32_t out = Scratch(0x10);
  // The preset is neither null nor a multiple of 32, so the alignment check below fails if the
  // handler never writes the output.
  Store32(out, 0xCDCDCDCDu);
  Args({0, out});
  Call(__imp__VdPersistDisplay);
  EXPECT_EQ(ctx_.r3.u64, 1u);
  const uint32_t block = Load32(out);
  EXPECT_NE(block, 0u);
  EXPECT_EQ(block % 32, 0u);
  EXPECT_NE(memory_->GetPhysicalAddress(block), 0xFFFFFFFFu) << "guest physical memory";
  // The block must come from this very heap, because the test of the failing allocation fills the
  // same one.
  EXPECT_EQ(memory_->LookupHeap(block), memory_->LookupHeapByType(true, 0x4000));

  Args({0, 0});
  Call(__imp__VdPersistDisplay);
  EXPECT_EQ(ctx_.r3.u64, 1u) << "nothing allocated, still 1";
}

TEST_F(VideoExports, PersistDisplayReportsAFailedAllocation) {
  // Exhaust the 64 KiB physical window, then ask for a block.
  vantor::memory::BaseHeap* heap = memory_->LookupHeapByType(true, 0x4000);
  ASSERT_NE(heap, nullptr);
  uint32_t address = 0;
  // Takes the heap in pieces of 16 MiB until none fits. The space is only reserved, not committed,
  // so filling it needs no backing memory.
  while (heap->Alloc(0x1000000, 0x10000, vantor::memory::kMemoryAllocationReserve, 0, false, &address)) {
  }
  // Fills the gaps smaller than 16 MiB that the first loop leaves, in pieces of 64 KiB.
  while (heap->Alloc(0x10000, 0x10000, vantor::memory::kMemoryAllocationReserve, 0, false, &address)) {
  }
  const uint32_t out = Scratch(0x10);
  Store32(out, 0xCDCDCDCDu);
  Args({0, out});
  Call(__imp__VdPersistDisplay);
  EXPECT_EQ(ctx_.r3.u64, 0u);
  // A failure stores 0 over the preset, so the title sees a null block along with the result 0.
  EXPECT_EQ(Load32(out), 0u);
}

// Keeps each forwarded call as one line of text in order of arrival, so a single comparison covers
// the service, its arguments and the sequence. Numbers are printed in decimal: 0x82001000 appears
// as 2181042176.
class RecordingGraphics : public vantor::system::IGraphicsSystem {
 public:
  std::vector<std::string> calls;
  void SetInterruptCallback(uint32_t a, uint32_t b) override { calls.push_back(Text("interrupt", a, b)); }
  void InitializeRingBuffer(uint32_t a, uint32_t b) override { calls.push_back(Text("ring", a, b)); }
  void EnableReadPointerWriteBack(uint32_t a, uint32_t b) override { calls.push_back(Text("writeback", a, b)); }

 private:
  static std::string Text(const char* what, uint32_t a, uint32_t b) {
    return std::string(what) + " " + std::to_string(a) + " " + std::to_string(b);
  }
};

TEST_F(VideoExports, ForwardedServicesReachTheGraphicsSystemOrWarnOnce) {
  RecordingGraphics graphics;
  kernel_->set_graphics_system(&graphics);
  Args({0x82001000u, 7});
  Call(__imp__VdSetGraphicsInterruptCallback);
  Args({0x1000, 12});
  Call(__imp__VdInitializeRingBuffer);
  Args({0x2000, 6});
  Call(__imp__VdEnableRingBufferRPtrWriteBack);
  EXPECT_EQ(graphics.calls, (std::vector<std::string>{"interrupt 2181042176 7", "ring 4096 12", "writeback 8192 6"}));
  // The kernel was given a plain pointer to a local object, so it is cleared before that object
  // goes away. The calls below also need the kernel without a graphics system.
  kernel_->set_graphics_system(nullptr);

  for (int i = 0; i < 3; ++i) Call(__imp__VdInitializeRingBuffer);
  EXPECT_EQ(sink_->Count("VdInitializeRingBuffer: no GPU emulation loaded (gpu_plugin not set); call ignored"), 1u);
  // The warning is tracked per export: three ring buffer calls have not used up the one for the
  // interrupt callback, and its earlier forwarded call logged none.
  EXPECT_EQ(sink_->Count("VdSetGraphicsInterruptCallback: no GPU emulation"), 0u);
  Call(__imp__VdSetGraphicsInterruptCallback);
  Call(__imp__VdSetGraphicsInterruptCallback);
  EXPECT_EQ(sink_->Count("VdSetGraphicsInterruptCallback: no GPU emulation"), 1u);
}

TEST_F(VideoExports, SwapWritesThePacketForThePhysicalFrontBuffer) {
  // A front buffer in the 64 KiB physical window, on a page that is not the
  // first physical page, with low bits of its own in the constant.
  vantor::memory::BaseHeap* heap = memory_->LookupHeapByType(true, 0x10000);
  uint32_t front = 0;
  ASSERT_TRUE(heap->Alloc(0x30000, 0x10000,
                          vantor::memory::kMemoryAllocationReserve | vantor::memory::kMemoryAllocationCommit, 0, false,
                          &front));
  // Moves 0x21 pages into the 0x30000 bytes allocated, which keeps the address on a 4 KiB boundary
  // with its low 12 bits clear.
  front += 0x21000;
  const uint32_t physical = memory_->GetPhysicalAddress(front);
  ASSERT_NE(physical, 0xFFFFFFFFu);
  // If both page addresses were equal, a packet holding the untranslated address would pass
  // unnoticed.
  ASSERT_NE(physical & ~0xFFFu, front & ~0xFFFu) << "the test needs a remapped page";

  const uint32_t constant = Scratch(0x200);
  // The low 12 bits of word 1 belong to the constant and not to the address. Only the page part
  // may be translated, so 0x0A5 must come through unchanged.
  const uint32_t fetch[6] = {0x00000002u, front | 0x0A5u, 0x0059E4FFu, 0x11u, 0x22u, 0x33u};
  for (uint32_t i = 0; i < 6; ++i) Store32(constant + i * 4, fetch[i]);
  const uint32_t packet = Scratch(0x400);
  std::memset(Host(packet), 0xCD, 260);
  const uint32_t frame_word = Scratch(0x300);
  const uint32_t flags_word = Scratch(0x304);
  Store32(frame_word, 0x01020304u);
  Store32(flags_word, 0xA0B0C0D0u);
  // Arguments 9 and 10 point to the frame and flags words and go on the guest stack. The values 3
  // to 8 are fillers that must not show up in the packet.
  Args({packet, constant, 3, 4, 5, 6, 7, 8, frame_word, flags_word});
  const uint64_t r3 = ctx_.r3.u64;
  Call(__imp__VdSwap);
  EXPECT_EQ(ctx_.r3.u64, r3);

  // The packet is a header with the six constant words, then a second header at byte 28 with the
  // SWAP mark, the physical page and the two words read through the stack pointers. Filler runs
  // from word 12 to the end at 256 bytes.
  EXPECT_EQ(Load32(packet), 0x00054800u);
  EXPECT_EQ(Load32(packet + 4), fetch[0]);
  EXPECT_EQ(Load32(packet + 8), (physical & ~0xFFFu) | 0x0A5u);
  for (uint32_t i = 2; i < 6; ++i) EXPECT_EQ(Load32(packet + (1 + i) * 4), fetch[i]);
  EXPECT_EQ(Load32(packet + 28), 0xC0036400u);
  // Read as raw bytes without swapping, since the letters must stand in this order in guest
  // memory.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(Host(packet + 32)), 4), "SWAP");
  EXPECT_EQ(Load32(packet + 36), physical & ~0xFFFu);
  EXPECT_EQ(Load32(packet + 40), 0x01020304u);
  EXPECT_EQ(Load32(packet + 44), 0xA0B0C0D0u);
  for (uint32_t i = 12; i < 64; ++i) EXPECT_EQ(Load32(packet + i * 4), 0x80000000u) << i;
  EXPECT_EQ(Load32(packet + 256), 0xCDCDCDCDu) << "256 bytes only";
  for (uint32_t i = 0; i < 6; ++i) EXPECT_EQ(Load32(constant + i * 4), fetch[i]) << "title's constant unchanged";

  // A front buffer without a physical mapping: an error, no packet.
  Store32(constant + 4, Scratch(0x800));
  std::memset(Host(packet), 0xCD, 256);
  // Runs on the arguments set earlier. r3 was checked above to still hold the packet address, so
  // only the constant has changed.
  Call(__imp__VdSwap);
  EXPECT_EQ(Load32(packet), 0xCDCDCDCDu);
  EXPECT_EQ(sink_->Count("VdSwap: Invalid front buffer virtual address"), 1u);
}

}  // namespace
