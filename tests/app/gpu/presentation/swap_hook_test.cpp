// The swap hook on a title device record in guest memory, with a published
// dispatcher over recording backends and a frame-completion thread that
// publishes each closed frame.
#include "gpu/presentation/swap_hook.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../resources/engine_fixture.h"
#include "gpu/host/frame_completion.h"
#include "gpu/host/frame_counts.h"
#include "gpu/host/journal.h"
#include "gpu/host/title_loading.h"
#include "digest/sha256.h"
#include "gpu/presentation/presentation.h"
#include "gpu/resources/resource_registry.h"
#include "gpu/resources/texture_registry.h"

namespace gpu::testing {
namespace {

namespace fc = host::frame_completion;

// What the title routines saw: name and the registers they were called with.
struct RoutineCall {
  std::string name;
  // Low 32 bits of the registers, taken on entry; r6 is not kept.
  std::uint32_t r3 = 0, r4 = 0, r5 = 0, r7 = 0, r8 = 0;
};
// Global because the recorders are plain functions that receive nothing but the context and the
// memory base. Swap::SetUp empties it, so a test sees its own calls alone, in call order.
std::vector<RoutineCall> routine_calls;

// With the name as a template argument, each routine gets a function of its own that knows which
// one it stands for, without any state passed in.
template <const char* kName>
void Record(PPCContext& ctx, std::uint8_t*) {
  // The registers are copied before r3 and r4 are overwritten below; the other order would record
  // the clobbered values.
  routine_calls.push_back({kName, ctx.r3.u32, ctx.r4.u32, ctx.r5.u32, ctx.r7.u32, ctx.r8.u32});
  ctx.r3.u64 = 0;
  ctx.r4.u64 = 0xDEAD;  // clobbered: the hook's caller must not see it
}
// Arrays at namespace scope, since a string literal cannot be a template argument. Tests look
// calls up by these same names, so they have to stay distinct.
constexpr char kPrepare[] = "82146AE0", kDefault[] = "82138698", kDisplay[] = "82138848", kCallbacks[] = "821441D8",
               kDirty[] = "821280B0", kTranslated[] = "translated", kMode[] = "VdSetDisplayMode",
               kFree[] = "MmFreePhysicalMemory";

// Fills the block that r3 points to with big-endian halfwords. The pending-mode test finds the
// 1280 and the 60 again as 32-bit words in the device record, at kDisplayInfo and eight bytes
// further on.
void DisplayInformation(PPCContext& ctx, std::uint8_t* base) {
  routine_calls.push_back({"VdGetCurrentDisplayInformation", ctx.r3.u32});
  vantor::store_and_swap<std::uint16_t>(base + ctx.r3.u32 + 72, 1280);
  vantor::store_and_swap<std::uint16_t>(base + ctx.r3.u32 + 74, 720);
  vantor::store_and_swap<std::uint16_t>(base + ctx.r3.u32 + 86, 60);
}
// Hands back an address through the pointer in r4 and returns 1. The pending-mode test expects
// that same 0x1234000 in r4 of the free routine, which proves the hook read it from guest memory.
void PersistDisplay(PPCContext& ctx, std::uint8_t* base) {
  routine_calls.push_back({"VdPersistDisplay", ctx.r3.u32, ctx.r4.u32});
  vantor::store_and_swap<std::uint32_t>(base + ctx.r4.u32, 0x1234000);
  ctx.r3.u64 = 1;
}

// Offsets for the inherited Set and Get, not guest addresses; a full guest address goes through
// SetGuest instead.
constexpr std::uint32_t kFenceCounter = 10908, kTitleInterval = 13580, kPreviousFence = 14924, kSwapCounter = 16544,
                        kFlipCounter = 16552, kPending = 16692, kFormat = 13592, kDisplayInfo = 21524;

// Runs SwapHook against a device record, a front-buffer record and a guest stack, all in guest
// memory. SetUp replaces the title routines with recorders, SwapOnce makes one call with fresh
// registers, and the tests then compare routine_calls, the script_ counts and the words left in
// the device. The completion thread is started through routines_ during a swap, so a test that
// wants another one has to replace start_completion before its first SwapOnce.
class Swap : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    // The call list, the completion state and the swap count outlive a fixture, so they are reset
    // here. Tests that count swaps from zero, such as the swap-64 sweep, depend on it.
    routine_calls.clear();
    fc::ResetForTest();
    host::ResetSwapCountForTest();
    SetPresentationWindowForTest(quenmark::platform::MakeNativeWindow(1));
    writeback_ = memory_.SystemHeapAlloc(96, 32);
    front_ = memory_.SystemHeapAlloc(64, 32);
    stack_ = memory_.SystemHeapAlloc(4096, 16);  // the guest stack the hook's calls use
    ASSERT_NE(writeback_, 0u);
    owner_.AdoptForTest(&memory_, device_, 1, 14, writeback_);
    // The first frame's fence is therefore 1. A swap moves the counter on by two, which gives
    // fences 1, 3 and 5 and leaves 7 after three swaps.
    Set(kFenceCounter, 1);
    Set(kTitleInterval, 1);
    SetGuest(front_ + 32, 0xA0200086);
    // Width and height are stored less one, the width in the low 13 bits and the height from bit
    // 13 up: 1279 and 719 stand for 1280 x 720.
    SetGuest(front_ + 36, (1280 - 1) | ((720 - 1) << 13));
    routines_.translated = Record<kTranslated>;
    routines_.prepare = Record<kPrepare>;
    routines_.display_default = Record<kDefault>;
    routines_.display = Record<kDisplay>;
    routines_.callbacks = Record<kCallbacks>;
    routines_.dirty = Record<kDirty>;
    routines_.set_display_mode = Record<kMode>;
    routines_.display_information = DisplayInformation;
    routines_.persist_display = PersistDisplay;
    routines_.free_physical = Record<kFree>;
    // Assigning this starts nothing; the thread comes up when the hook calls it. The lambda uses
    // members of the fixture, so TearDown must end the thread while they still exist.
    routines_.start_completion = [this](std::uint32_t device, std::string& report) {
      return fc::Start(device, PublishingCompletion(owner_, completion_), report);
    };
  }
  void TearDown() override {
    // The completion thread was given owner_ and completion_, so it is closed and joined before
    // the state is reset and before the base fixture goes away.
    fc::Close();
    std::string report;
    fc::Join(2000, report);
    fc::ResetForTest();
    EngineFixture::TearDown();
  }
  void SetGuest(std::uint32_t address, std::uint32_t value) {
    vantor::store_and_swap<std::uint32_t>(memory_.TranslateVirtual(address), value);
  }
  // Registers are loaded anew for each call: r3 the device, r4 the front-buffer record, r5 a
  // parameter that the plain case leaves at 0. Changing device_ or front_ beforehand is how the
  // refusal test sends a wrong one.
  void SwapOnce(std::uint32_t r5 = 0) {
    ctx_.r3.u64 = device_;
    ctx_.r4.u64 = front_;
    ctx_.r5.u64 = r5;
    // The guest stack grows downwards, so r1 starts at the end of the 4096-byte block.
    ctx_.r1.u64 = stack_ + 4096;
    SwapHook(ctx_, base(), routines_);
    Drain();
  }
  std::vector<std::string> Named(const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& c : routine_calls) {
      // A match at position 0 means the name starts with the prefix, so an empty prefix returns
      // all calls in order.
      if (c.name.rfind(prefix, 0) == 0) out.push_back(c.name);
    }
    return out;
  }
  // Returns the first call of that name, or null if there was none. The pointer goes into
  // routine_calls and does not survive another swap, which may make the vector grow.
  const RoutineCall* Find(const std::string& name) {
    for (const auto& c : routine_calls) {
      if (c.name == name) return &c;
    }
    return nullptr;
  }

  SwapRoutines routines_;
  std::uint32_t writeback_ = 0, front_ = 0, stack_ = 0;
  std::thread completion_;
};

TEST_F(Swap, EachSwapStagesClosesPresentsAndWaitsForThePreviousFrame) {
  for (int i = 0; i < 3; ++i) SwapOnce();
  EXPECT_EQ(script_->Count("Attach"), 1u) << "attached once";
  EXPECT_EQ(script_->Count("Stage"), 3u);
  EXPECT_EQ(script_->Count("CloseFrame"), 3u);
  EXPECT_EQ(script_->Count("Present"), 3u);
  EXPECT_TRUE(fc::Started());
  EXPECT_EQ(Get(kSwapCounter), 3u);
  EXPECT_EQ(Get(kFenceCounter), 7u) << "frame fences 1, 3, 5";
  EXPECT_EQ(Get(kPreviousFence), 5u);
  // Three swaps wait twice, since the first has no previous frame.
  EXPECT_EQ(Get(kFlipCounter), 2u) << "a flip after each previous-frame wait, none at the first swap";
  EXPECT_EQ(Named(kPrepare).size(), 3u);
  EXPECT_EQ(Named(kDefault).size(), 3u) << "nothing pending: the default display routine";
  EXPECT_EQ(Named(kDisplay).size(), 0u);
  EXPECT_EQ(Named(kCallbacks).size(), 3u);
  EXPECT_EQ(Named(kDirty).size(), 3u);
  // The recorders leave 0xDEAD in r4, so finding front_ here shows that the hook saved the
  // register and put it back.
  EXPECT_EQ(ctx_.r4.u32, front_) << "the caller's registers are restored";
  EXPECT_EQ(std::memcmp(base() + device_ + 14828, base() + front_, 52), 0) << "front-buffer copy";
}

TEST_F(Swap, PendingGammaAndDisplayModePostTheRampSetTheModeAndPersist) {
  // Both request bits are set together, so one swap has to serve both; the display routine later
  // receives the same two bits as flags 0xA.
  Set(kPending, 0x2 | 0x8);
  Set(kFormat, 0x36);
  SwapOnce();
  EXPECT_EQ(script_->Count("SetGamma"), 1u);
  EXPECT_EQ(Get(kPending), 0u);
  const auto names = Named("");
  // The first call is the prepare and the last two are the callbacks and dirty routines, so
  // cutting one from the front and two from the end leaves the display work, whose order matters:
  // the mode is set before its information is read, and the block is freed after the persist call.
  const std::vector<std::string> order(names.begin() + 1, names.end() - 2);  // after the prepare, before the end calls
  EXPECT_EQ(order, (std::vector<std::string>{kMode, "VdGetCurrentDisplayInformation", kDisplay, "VdPersistDisplay",
                                             kFree}));
  ASSERT_NE(Find(kMode), nullptr);
  EXPECT_EQ(Find(kMode)->r3, 0x40000000u | 0x08000000u);
  EXPECT_EQ(Find(kDisplay)->r4, 0xAu) << "flags carry both bits";
  // The base word 0xA0200086 loses its top three bits and its low twelve, which leaves 0x00200000.
  EXPECT_EQ(Find(kDisplay)->r5, 0x00200000u) << "physical address";
  EXPECT_EQ(Find(kFree)->r4, 0x1234000u);
  EXPECT_EQ(Get(kDisplayInfo), 1280u);
  EXPECT_EQ(Get(kDisplayInfo + 8), 60u);
}

TEST_F(Swap, AResetRequestClearsItsBlockAndAddsFlagFour) {
  // The 0x4 beside the request bit must survive: 0x14 goes in and 0x4 comes out, so the hook may
  // clear its own bit but not the whole byte.
  SetByte(10942, 0x10 | 0x4);
  SetByte(10943, 0x40);
  Set(13652, 0xFFFFFFFF);
  SwapOnce();
  // This test leaves kPending alone, yet the display routine is called and not the default one, so
  // the reset request alone is enough to choose it.
  ASSERT_NE(Find(kDisplay), nullptr);
  EXPECT_EQ(Find(kDisplay)->r4, 0x7u);
  EXPECT_EQ(Get(13652), 0u);
  EXPECT_EQ(GetByte(10942), 0x4);
  EXPECT_EQ(GetByte(10943), 0x0);
}

TEST_F(Swap, ADonePreviousFenceStillAddsAFlip) {
  SwapOnce();
  // The previous frame's fence is 1, so a written-back 3 is already past it and there is nothing
  // to wait for. The flip is still counted, as it follows the previous frame and not the time
  // spent waiting.
  SetGuest(writeback_, 3);  // everything up to the first frame completed already
  SwapOnce();
  EXPECT_EQ(Get(kFlipCounter), 1u);
}

// Texture bases in physical pages the title allocated; HostBase marks a
// base's host texture as holding contents, so releasing it needs the engine.
class FreedTextures : public Swap {
 protected:
  // The two bases differ in when their page is freed: kSeen after the sweep at swap 64, kUnseen
  // before any sweep.
  static constexpr std::uint32_t kSeen = 0x00780000, kUnseen = 0x00790000;
  void SetUp() override {
    Swap::SetUp();
    heap_ = memory_.GetPhysicalHeap();
    ASSERT_NE(heap_, nullptr);
    for (const std::uint32_t base : {kSeen, kUnseen}) {
      // A fixed address is needed because the base doubles as the binding's key, by which the
      // tests look the slot up again.
      ASSERT_TRUE(heap_->AllocFixed(base, 0x1000, 0x1000,
                                    vantor::memory::kMemoryAllocationReserve | vantor::memory::kMemoryAllocationCommit,
                                    vantor::memory::kMemoryProtectRead | vantor::memory::kMemoryProtectWrite));
      TextureBinding binding;
      binding.key = base;
      binding.layout_fingerprint = 1;
      Textures().FindOrCreate(binding, {}, false);
    }
  }
  void TearDown() override {
    // Textures() is not part of the fixture, so slots left in it would still be there for the next
    // test.
    for (const std::uint32_t base : {kSeen, kUnseen}) Textures().ForgetBase(base);
    Swap::TearDown();
  }
  void HostBase(std::uint32_t base) {
    const std::shared_ptr<TextureSlot> slot = Textures().SlotOf(base);
    ASSERT_TRUE(slot);
    // The slot's mutex is held while its key changes, and the check above keeps a missing slot
    // from being dereferenced.
    std::lock_guard lock(slot->mutex);
    slot->key = 1;
  }
  // Stops with the count equal to `swap`, so SwapUpTo(127) leaves swap 128 to the next SwapOnce.
  // It does nothing if the count is already there, and it relies on SwapOnce raising the count.
  void SwapUpTo(std::uint64_t swap) {
    while (host::SwapCount() < swap) SwapOnce();
  }
  vantor::memory::BaseHeap* heap_ = nullptr;
};

// Every 64th swap sweeps the bases whose guest pages are gone: a base the
// swap-64 sweep saw committed, freed afterwards, is released at swap 128; a
// base freed before any sweep saw it committed is kept.
TEST_F(FreedTextures, ABaseSeenCommittedAndThenFreedIsReleasedAtTheNextSixtyFourthSwap) {
  HostBase(kSeen);
  // Freed before the first swap, so the sweep at 64 finds no committed page here and must not take
  // that for a base whose memory has gone.
  ASSERT_TRUE(heap_->Release(kUnseen));
  SwapUpTo(64);
  EXPECT_TRUE(Textures().SlotOf(kSeen));
  EXPECT_TRUE(Textures().SlotOf(kUnseen));
  ASSERT_TRUE(heap_->Release(kSeen));
  // The total may already hold releases from other tests, so the check at the end compares the
  // difference.
  const std::uint64_t freed = TextureTotals().freed_bases.load();
  SwapUpTo(127);
  EXPECT_TRUE(Textures().SlotOf(kSeen)) << "kept until the next sweep";
  // The backend call is recorded under the base in decimal: 0x00780000 becomes
  // "ReleaseSampled:7864320".
  EXPECT_EQ(script_->Count("ReleaseSampled:" + std::to_string(kSeen)), 0u);
  SwapOnce();
  EXPECT_FALSE(Textures().SlotOf(kSeen)) << "released at swap 128";
  EXPECT_EQ(script_->Count("ReleaseSampled:" + std::to_string(kSeen)), 1u) << "its host texture went with it";
  EXPECT_TRUE(Textures().SlotOf(kUnseen)) << "never seen committed, so never released";
  EXPECT_EQ(TextureTotals().freed_bases.load(), freed + 1);
}

// The refusal is queued after swap 127, so it is there for the sweep at 128. HostBase is needed
// first: without host contents the release would not go to the engine, and the queued answer would
// never be used.
TEST_F(FreedTextures, AFreedBaseTheEngineWillNotReleaseStopsTheSwap) {
  EXPECT_STOP(
      {
        HostBase(kSeen);
        SwapUpTo(64);
        ASSERT_TRUE(heap_->Release(kSeen));
        SwapUpTo(127);
        {
          std::lock_guard lock(script_->mutex);
          script_->answers["ReleaseSampled:" + std::to_string(kSeen)].push_back({false, "{}"});
        }
        SwapOnce();
      },
      "Swap-freed-texture-release-unproved", 88);
}

TEST(FrontBuffer, SizeAndPhysicalAddressFollowTheTextureWords) {
  struct Case {
    std::uint32_t base_word, size_word, adjust_word;
    std::uint32_t width, height, physical;
  };
  // The second row shows that the top bit of the third word adds 2 to both width and height. The
  // third shows that a base at 0xE0345000 lies one 4 KB page higher in physical memory: 0x00345000
  // becomes 0x00346000.
  const Case cases[] = {
      {0xA0200086, 1279 | (719u << 13), 0, 1280, 720, 0x00200000},
      {0xA0200086, 1279 | (719u << 13), 0x80000000u, 1282, 722, 0x00200000},
      {0xE0345000, 63 | (31u << 13), 0, 64, 32, 0x00346000},
  };
  vantor::memory::Memory memory;
  ASSERT_TRUE(memory.Initialize());
  const std::uint32_t front = memory.SystemHeapAlloc(64, 32);
  for (const Case& c : cases) {
    // The texture words sit at offsets 32, 36 and 40 of the record, the same places SetUp fills
    // for the swap tests.
    vantor::store_and_swap<std::uint32_t>(memory.TranslateVirtual(front + 32), c.base_word);
    vantor::store_and_swap<std::uint32_t>(memory.TranslateVirtual(front + 36), c.size_word);
    vantor::store_and_swap<std::uint32_t>(memory.TranslateVirtual(front + 40), c.adjust_word);
    const FrontBuffer buffer = ReadFrontBuffer(memory.virtual_membase(), front);
    EXPECT_EQ(buffer.width, c.width);
    EXPECT_EQ(buffer.height, c.height);
    EXPECT_EQ(buffer.physical, c.physical);
  }
}

TEST_F(Swap, RefusedSwapsStop) {
  struct Case {
    const char* name;
    // Called inside EXPECT_STOP, whose process ends with the swap, so a change such as front_ = 0
    // does not carry over to the next row.
    std::function<void()> arrange;
    std::uint32_t r5;
    const char* reason;
    int code;
  };
  // In this table the exit code follows the kind of refusal: 86 for the reasons that end in
  // "uncovered", 88 for the others.
  const Case cases[] = {
      {"parameters", [] {}, 1, "Swap-parameters-uncovered", 86},
      {"writeback slots", [this] { Set(21608, 1); }, 0, "Swap-writeback-slots-uncovered", 86},
      {"front buffer null", [this] { front_ = 0; }, 0, "Swap-front-buffer-null", 88},
      {"another device", [this] { device_ += 0x100; }, 0, "Swap-device", 88},
      {"eight frame ends pending",
       [this] {
         // All eight have to be accepted, so that it is the swap that refuses and not the queue.
         for (int i = 0; i < 8; ++i) ASSERT_TRUE(owner_.QueueOwnFrameEnd(nullptr));
       },
       0, "Swap-frame-batch-unproved", 88},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_STOP(
        {
          ::setenv("VANTOR_NATIVE_DIAGNOSTICS", "1", 1);
          c.arrange();
          SwapOnce(c.r5);
        },
        c.reason, c.code);
  }
}

TEST_F(Swap, UnderTheGuardCensusUncoveredParametersAreSkipped) {
  // In this style the child runs the test binary again up to this statement instead of continuing
  // from a fork, which matters in a test program that starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        WithoutDisplay();
        ::setenv("VANTOR_NATIVE_DIAGNOSTICS", "1", 1);
        ::setenv("VANTOR_NATIVE_GUARD_CENSUS", "1", 1);
        SwapOnce(1);
        std::_Exit(script_->Count("Present") == 1 ? 5 : 6);
      },
      ::testing::ExitedWithCode(5), "");
}

}  // namespace
}  // namespace gpu::testing

namespace gpu::testing {
namespace {

// VANTOR_NATIVE_CLOSE_AFTER_SWAPS posts one close, at that swap, and only with
// diagnostics on (each case in a child, where the switches are read first).
TEST_F(Swap, CloseAfterSwapsPostsOnceWithDiagnosticsOnly) {
  struct Case {
    const char* diagnostics;
    int closes;
  };
  // The same switch is set in both rows and diagnostics alone differ, so the second row proves
  // that no close is posted without them.
  for (const Case c : {Case{"1", 1}, Case{"0", 0}}) {
    SCOPED_TRACE(c.diagnostics);
    const std::string journal = ::testing::TempDir() + "swap-close-journal-" + c.diagnostics + "-" +
                                std::to_string(::getpid()) + ".jsonl";
    std::remove(journal.c_str());
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
          WithoutDisplay();
          ::setenv("VANTOR_NATIVE_DIAGNOSTICS", c.diagnostics, 1);
          ::setenv("VANTOR_NATIVE_CLOSE_AFTER_SWAPS", "5", 1);
          if (!host::OpenJournal(journal)) std::_Exit(2);
          for (int i = 0; i < 7; ++i) SwapOnce();
          std::ifstream in(journal);
          int closes = 0;
          for (std::string line; std::getline(in, line);) {
            if (line.find("\"native-close-posted\"") == std::string::npos) continue;
            // The exit code tells the cases apart: one close at swap 5 gives 1, while a further
            // one at swap 6 or 7 would give 101. That is why the loop runs on to seven swaps.
            closes += line.find("\"swap\":5,") != std::string::npos ? 1 : 100;
          }
          std::_Exit(closes);
        },
        ::testing::ExitedWithCode(c.closes), "");
    std::remove(journal.c_str());
  }
}

}  // namespace
}  // namespace gpu::testing

namespace gpu::testing {
namespace {

// A file that cannot be opened reads as an empty string, so callers that need to tell missing from
// empty check for existence as well.
std::string FileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The fragment naming a diagnostic file: its name and SHA-256 when the frame
// folder took it, "write-failed" when it could not, nulls without a folder or
// bytes.
TEST(FrameFile, TheFragmentNamesTheWrittenFileAndItsDigest) {
  const std::string folder = ::testing::TempDir() + "frame-file-" + std::to_string(::getpid());
  std::filesystem::create_directories(folder);
  const std::vector<std::uint8_t> bytes = {1, 2, 3, 4, 5, 6, 7, 8};
  struct Case {
    const char* name;
    // No value means the variable is unset for that row, which is a different case from a folder
    // that does not exist.
    std::optional<std::string> frame_dir;
    std::vector<std::uint8_t> bytes;
    std::string fragment;
  };
  const Case cases[] = {
      {"written", folder, bytes,
       R"("file":"f.bgra","sha256":")" + Sha256Hex(bytes.data(), bytes.size()) + "\""},
      {"folder missing", folder + "/missing", bytes, R"("file":"f.bgra","sha256":"write-failed")"},
      {"no folder", std::nullopt, bytes, R"("file":null,"sha256":null)"},
      {"no bytes", folder, {}, R"("file":null,"sha256":null)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.frame_dir) {
      ::setenv("VANTOR_NATIVE_FRAME_DIR", c.frame_dir->c_str(), 1);
    } else {
      ::unsetenv("VANTOR_NATIVE_FRAME_DIR");
    }
    // The first row leaves a file behind; without this the later rows would find it and seem to
    // have written one.
    std::filesystem::remove(folder + "/f.bgra");
    std::string fragment;
    WriteFrameFile(fragment, "f.bgra", c.bytes);
    EXPECT_EQ(fragment, c.fragment);
    // Derived from the expected fragment: a failed write and a null name both mean that no file
    // may be there.
    const bool written =
        c.fragment.find("write-failed") == std::string::npos && c.fragment.find("null") == std::string::npos;
    EXPECT_EQ(std::filesystem::exists(folder + "/f.bgra"), written);
    if (written) {
      EXPECT_EQ(FileText(folder + "/f.bgra"), std::string(bytes.begin(), bytes.end()));
    }
  }
  ::unsetenv("VANTOR_NATIVE_FRAME_DIR");
  std::filesystem::remove_all(folder);
}

// VANTOR_NATIVE_PRESENT_CAPTURES=1: the first present asks the backend for
// its pixels, writes them to the frame folder and names the file in its
// "native-present-frame" record. Swaps 2 to 4 read the front buffer back for
// the diagnostics, so their presents are captured too; the fifth captures
// nothing.
TEST_F(Swap, TheFirstPresentIsCapturedIntoTheFrameFolder) {
  const std::string folder = ::testing::TempDir() + "present-capture-" + std::to_string(::getpid());
  std::filesystem::create_directories(folder);
  const std::string journal = folder + "/journal.jsonl";
  // Eight pixels of four bytes make the 32 bytes of a 4 x 2 image, and those sizes reappear in the
  // file name.
  const std::vector<std::uint8_t> pixels = {10, 20, 30, 255, 40, 50, 60, 255, 70, 80, 90, 255, 1, 2, 3, 255,
                                            4,  5,  6,  255, 7,  8,  9,  255, 11, 12, 13, 255, 14, 15, 16, 255};
  script_->present_pixels = pixels;
  script_->present_width = 4;
  script_->present_height = 2;
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        WithoutDisplay();
        ::setenv("VANTOR_NATIVE_DIAGNOSTICS", "1", 1);
        ::setenv("VANTOR_NATIVE_PRESENT_CAPTURES", "1", 1);
        ::setenv("VANTOR_NATIVE_FRAME_DIR", folder.c_str(), 1);
        if (!host::OpenJournal(journal)) std::_Exit(2);
        for (int i = 0; i < 5; ++i) SwapOnce();
        std::vector<std::string> presents;
        std::ifstream in(journal);
        for (std::string line; std::getline(in, line);) {
          // One record per present is expected, in swap order, so presents[i] belongs to swap i +
          // 1. The exit codes further down name the check that failed, and 0 means all held.
          if (line.find("\"native-present-frame\"") != std::string::npos) presents.push_back(line);
        }
        if (presents.size() != 5) std::_Exit(3);
        const std::string named = R"("file":"present-swap-0001-4x2.bgra","sha256":")" +
                                  Sha256Hex(pixels.data(), pixels.size()) + "\"";
        if (presents[0].find(named) == std::string::npos || presents[0].find("\"present\":1,") == std::string::npos)
          std::_Exit(4);
        for (int i = 1; i < 4; ++i) {
          // Index 1 has to name present-swap-0002, and so on up to 0004. The search stops before
          // the size, so the size is left open for these.
          if (presents[i].find("present-swap-000" + std::to_string(i + 1)) == std::string::npos) std::_Exit(8);
        }
        if (presents[4].find(R"("file":null,"sha256":null)") == std::string::npos) std::_Exit(5);
        if (FileText(folder + "/present-swap-0001-4x2.bgra") != std::string(pixels.begin(), pixels.end()))
          std::_Exit(6);
        std::_Exit(std::filesystem::exists(folder + "/present-swap-0005-4x2.bgra") ? 7 : 0);
      },
      ::testing::ExitedWithCode(0), "");
  std::filesystem::remove_all(folder);
}

// A previous frame whose end is never published: the wait gives up after 60 s
// of the owner's clock (here 20 s a reading) and the swap stops.
TEST_F(Swap, APreviousFrameNeverPublishedStopsTheSwapAfterSixtySeconds) {
  // Replaced before the first swap, since that is when the thread is started. Frames still close,
  // but publish now does nothing, so the fence never reaches guest memory.
  routines_.start_completion = [this](std::uint32_t device, std::string& report) {
    host::frame_completion::Environment silent = PublishingCompletion(owner_, completion_);
    silent.publish = [](std::uint32_t) { return 0; };
    return fc::Start(device, silent, report);
  };
  // Each reading returns the old value and adds 20, giving 0, 20, 40, 60, so the limit is reached
  // within a few readings and no real time. It is atomic because other threads may read the clock
  // too.
  std::atomic<std::int64_t> seconds{0};
  owner_.SetClock(
      [&] { return std::chrono::steady_clock::time_point(std::chrono::seconds(seconds.fetch_add(20))); });
  // The first swap has no previous frame and gets through; the second is the one that waits and
  // stops.
  EXPECT_STOP(
      {
        SwapOnce();
        SwapOnce();
      },
      "Swap-previous-frame-fence-unproved", 88);
}

}  // namespace
}  // namespace gpu::testing

namespace gpu::testing {
namespace {

// The swap record carries the renderer's counters under their names, read
// when the record is written: none is null, the lock count is the registry's.
TEST_F(Swap, TheSwapRecordCarriesTheRenderersCounters) {
  const std::string journal =
      ::testing::TempDir() + "swap-counters-journal-" + std::to_string(::getpid()) + ".jsonl";
  std::remove(journal.c_str());
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        WithoutDisplay();
        ::setenv("VANTOR_NATIVE_DIAGNOSTICS", "1", 1);
        if (!host::OpenJournal(journal)) std::_Exit(2);
        TextureLocks().NoteLock(0x82000100);
        TextureLocks().NoteLock(0x82000100);
        SwapOnce();
        std::ifstream in(journal);
        for (std::string line; std::getline(in, line);) {
          // Parsing without exceptions turns a broken line into a discarded value, which is
          // skipped. A parsed object keeps its keys sorted, so the order of the members is checked
          // on the raw line further down.
          const auto record = nlohmann::json::parse(line, nullptr, false);
          if (record.is_discarded() || record.value("kind", "") != "native-d3d-swap") continue;
          for (const char* key :
               {"own_draws", "inline_quads", "kicks", "producer_arrivals", "producer_calls", "unpredicated_commits",
                "texture_locks", "texture_uploads", "texture_binding_reuses", "texture_anisotropy_forced",
                "scene_items", "scene_flushes", "start_draws", "leaf_interrupts"}) {
            // `contains` is asked first because a const object may not be indexed with a missing
            // key. A null counter fails the number test.
            if (!record.contains(key) || !record[key].is_number_unsigned()) std::_Exit(3);
          }
          if (!record["texture_integral_verify"].is_boolean() || !record["records"].is_object()) std::_Exit(4);
          // The two NoteLock calls name the same address and both count, so the total is at least
          // 2. Without that floor, two zeros would pass as equal.
          if (record["texture_locks"] != TextureLocks().TotalLocks() || record["texture_locks"] < 2) std::_Exit(5);
          if (record["own_draws"] != OwnDrawCount()) std::_Exit(6);
          // The counters come first, the swap's own members after them.
          std::_Exit(line.find("\"host_ms_since_first_swap\"") < line.find("\"swap\":") ? 0 : 7);
        }
        std::_Exit(8);
      },
      ::testing::ExitedWithCode(0), "");
  std::remove(journal.c_str());
}

}  // namespace
}  // namespace gpu::testing

// The loading test calls these directly: the first turns TitleLoading() on, the second turns it
// off, and the third leaves its r3 in LastResourceKey().
PPC_EXTERN_FUNC(sub_82685460);
PPC_EXTERN_FUNC(sub_82684C48);
PPC_EXTERN_FUNC(sub_8264B3B0);

namespace gpu::testing {
namespace {

// The loading hooks around swaps: the title-loading record names the swap at
// the load's begin and at its end; a resource load notes its key.
TEST_F(Swap, TheLoadingHooksRecordTheSwapsOfALoad) {
  const std::string journal = ::testing::TempDir() + "loading-journal-" + std::to_string(::getpid()) + ".jsonl";
  std::remove(journal.c_str());
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (!host::OpenJournal(journal)) std::_Exit(2);
        SwapOnce();
        PPCContext load{};
        sub_82685460(load, base());
        if (!host::TitleLoading()) std::_Exit(3);
        load.r3.u64 = 0x12345678;
        sub_8264B3B0(load, base());
        if (host::LastResourceKey() != 0x12345678) std::_Exit(4);
        SwapOnce();
        SwapOnce();
        sub_82684C48(load, base());
        if (host::TitleLoading()) std::_Exit(5);
        std::ifstream in(journal);
        int found = 0;
        for (std::string line; std::getline(in, line);) {
          const auto record = nlohmann::json::parse(line, nullptr, false);
          if (record.is_discarded() || record.value("kind", "") != "native-d3d-title-loading") continue;
          // One swap runs before the load begins and two more before it ends, hence 1 and 3. The
          // exit code is 10 for a match, 20 for a record with other values and 0 when there is no
          // record.
          found = record["number"] == 1 && record["swap_begin"] == 1 && record["swap_end"] == 3 ? 10 : 20;
        }
        std::_Exit(found);
      },
      ::testing::ExitedWithCode(10), "");
  std::remove(journal.c_str());
}

}  // namespace
}  // namespace gpu::testing
