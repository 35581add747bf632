// The stand-in title boots on the runtime's kernel: its image record binds, its
// entry point runs on a guest thread, calls its imports (a worker thread, its
// Direct3D device creation, its first world) and returns 0; its default.xex
// loads.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <iterator>
#include <string>
#include <vector>

#include <vantor/byte_order.h>
#include <vantor/clock.h>
#include <vantor/function_dispatcher.h>
#include <vantor/memory.h>
#include <vantor/system/kernel_state.h>
#include <vantor/system/xmodule.h>
#include <vantor/thread_state.h>
#include <vantor/vfs/devices.h>
#include <vantor/vfs/virtual_file_system.h>

#include "ppc_recomp_shared.h"
#include "scene_data.h"
#include "start_scene.h"

PPC_EXTERN_FUNC(__imp__sub_82138A20);
PPC_EXTERN_FUNC(__imp__sub_821483D0);
PPC_EXTERN_FUNC(__imp__sub_8213E610);
PPC_EXTERN_FUNC(__imp__sub_8213A7E0);

namespace {

// Sets up guest memory, commits the title's image in it, binds its function
// table and makes the dispatcher the active one, as the runtime does at start.
::testing::AssertionResult LayOutTitle(vantor::memory::Memory& memory,
                                       vantor::runtime::FunctionDispatcher& dispatcher) {
  if (!memory.Initialize()) return ::testing::AssertionFailure() << "guest memory";
  const vantor::PPCImageInfo& image = ppc_image_info;
  if (!memory.LookupHeap(image.image_base)
           ->AllocFixed(image.image_base, image.image_size, 0,
                        vantor::memory::kMemoryAllocationReserve | vantor::memory::kMemoryAllocationCommit, 0)) {
    return ::testing::AssertionFailure() << "title image allocation";
  }
  if (!dispatcher.RegisterImage(image)) return ::testing::AssertionFailure() << "function table";
  vantor::runtime::FunctionDispatcher::SetActive(&dispatcher);
  return ::testing::AssertionSuccess();
}

TEST(DefaultTitle, ImageRecordDescribesTheTable) {
  const vantor::PPCImageInfo& image = ppc_image_info;
  EXPECT_EQ(image.image_base, PPC_IMAGE_BASE);
  EXPECT_EQ(image.vantorcrt_heap, 0);
  const uint8_t flags[8] = {0, 1, 1, 1, 0, 1, 0, 1};
  EXPECT_TRUE(std::equal(std::begin(flags), std::end(flags), image.flags));
  uint32_t previous = 0;
  size_t count = 0;
  for (const PPCFuncMapping* entry = image.func_mappings; entry->guest || entry->host; ++entry, ++count) {
    EXPECT_GT(entry->guest, previous) << "table must ascend";
    EXPECT_GE(entry->guest, image.code_base);
    EXPECT_LT(entry->guest, image.code_base + image.code_size);
    EXPECT_NE(entry->host, nullptr);
    previous = entry->guest;
  }
  size_t hooks = 0;
#define QUENMARK_HOOK(address, name) ++hooks;
#define QUENMARK_ROUTINE(address, host) ++hooks;
#include "hooks.def"
#undef QUENMARK_ROUTINE
#undef QUENMARK_HOOK
  EXPECT_EQ(count, 31u + hooks) << "the title's own routines, its imports and the hooked or replaced routines";
  EXPECT_EQ(image.func_mappings[0].guest, PPC_ENTRY_POINT);
}

TEST(DefaultTitle, EntryPointRunsCallsTheThunkAndReturns) {
  vantor::memory::Memory memory;
  vantor::runtime::FunctionDispatcher dispatcher(&memory);
  ASSERT_TRUE(LayOutTitle(memory, dispatcher));
  vantor::system::KernelState kernel(&memory, &dispatcher);
  EXPECT_EQ(dispatcher.GetFunction(0x82011000u), &__imp__KeQueryPerformanceFrequency);
  EXPECT_EQ(dispatcher.GetFunction(0x82011060u), &__imp__VdSwap);

  const uint32_t stack = memory.SystemHeapAlloc(0x10000, 0x1000);
  ASSERT_NE(stack, 0u);
  vantor::runtime::ThreadState state(&memory, 1, stack + 0x10000 - 0x10);
  vantor::runtime::ThreadState::Scope scope(&state);
  PPCContext& ctx = *state.context();
  ctx.lr = 0xBCBCBCBCu;
  dispatcher.GetFunction(PPC_ENTRY_POINT)(ctx, memory.virtual_membase());
  vantor::runtime::FunctionDispatcher::SetActive(nullptr);

  EXPECT_EQ(ctx.r3.u64, 0u);
  EXPECT_EQ(ctx.r1.u32, stack + 0x10000 - 0x10) << "stack restored";
  EXPECT_EQ(ctx.lr, 0xBCBCBCBCu) << "return address restored";
  const uint8_t* data = memory.TranslateVirtual(PPC_DATA_BASE);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(data), 16), "CORVANTH VALDRUN");
  EXPECT_EQ(vantor::load_and_swap<uint64_t>(data + 0x20), vantor::Clock::guest_tick_frequency());
  uint32_t sum = 0;
  for (int i = 0; i < 16; ++i) {
    sum = ((sum << 1) | (sum >> 31)) + data[i];
  }
  EXPECT_EQ(vantor::load_and_swap<uint32_t>(data + 0x28), sum);

  auto word = [data](uint32_t offset) { return vantor::load_and_swap<uint32_t>(data + offset); };
  EXPECT_EQ(word(0x38), 0u) << "worker thread created";
  EXPECT_NE(word(0x34), 0u) << "worker thread id";
  EXPECT_EQ(word(0x3C), 0u) << "wait for the worker";
  EXPECT_EQ(word(0x40), 0x600DF00Du) << "the worker ran";
  EXPECT_EQ(word(0x50), 1u) << "device created";
  // The device record: allocated, with its reference count and video flags as
  // the emulated graphics processor leaves them (no native renderer here).
  const uint32_t device = word(0xA90);
  ASSERT_NE(device, 0u);
  EXPECT_EQ(word(0x800 + 16), device) << "the wrapper holds its device";
  EXPECT_EQ(vantor::load_and_swap<uint32_t>(memory.TranslateVirtual(device + 60)), 1u);
  EXPECT_EQ(*memory.TranslateVirtual(device + 10942), 4u);
  // This kernel has no executable module: the export lookup fails.
  EXPECT_EQ(word(0x4A4), 0x490u);
  EXPECT_EQ(word(0x4A0), 0u);
  EXPECT_EQ(word(0x4AC), 0xC0000008u);
  // No game folder here: the module load fails and nothing is called.
  EXPECT_EQ(word(0x4E4), 0xC000000Fu);
  EXPECT_EQ(word(0x4E8), 0u);
  // The first world: its three objects updated once each, one level of the
  // update's recursion per object, every level through the object-link guard.
  EXPECT_EQ(word(0x20000), 0x00010003u) << "world identifier";
  EXPECT_EQ(word(0x20008), 1u) << "the update ran";
  EXPECT_EQ(word(0x2000C), 3u) << "objects updated";
  for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(word(0x20100 + 64 * i + 4), 1u) << "object " << i;
}

// With the game folder the build writes and the executable's module
// registration, the title loads brevo@2.dll, its call through a pointer reaches
// the module library's script routine, and the unload succeeds.
TEST(DefaultTitle, LoadsBrevo2AndCallsItsScriptRoutine) {
  vantor::memory::Memory memory;
  vantor::runtime::FunctionDispatcher dispatcher(&memory);
  ASSERT_TRUE(LayOutTitle(memory, dispatcher));
  {
    vantor::filesystem::VirtualFileSystem file_system;
    auto device = std::make_unique<vantor::filesystem::HostPathDevice>("\\Device\\Harddisk0\\Game",
                                                                       GAME_FOLDER, true);
    ASSERT_TRUE(device->Initialize());
    ASSERT_TRUE(file_system.RegisterDevice(std::move(device)));
    ASSERT_TRUE(file_system.RegisterSymbolicLink("game:", "\\Device\\Harddisk0\\Game"));
    vantor::system::KernelState kernel(&memory, &dispatcher);
    kernel.set_file_system(&file_system);
    kernel.set_module_library_folder(LIBRARY_FOLDER);
    ppc_image_info.register_modules(&kernel);

    const uint32_t stack = memory.SystemHeapAlloc(0x10000, 0x1000);
    ASSERT_NE(stack, 0u);
    vantor::runtime::ThreadState state(&memory, 1, stack + 0x10000 - 0x10);
    vantor::runtime::ThreadState::Scope scope(&state);
    PPCContext& ctx = *state.context();
    ctx.lr = 0xBCBCBCBCu;
    dispatcher.GetFunction(0x82010600u)(ctx, memory.virtual_membase());

    const uint8_t* data = memory.TranslateVirtual(PPC_DATA_BASE);
    auto word = [data](uint32_t offset) { return vantor::load_and_swap<uint32_t>(data + offset); };
    EXPECT_EQ(word(0x4E4), 0u) << "brevo@2.dll loaded";
    EXPECT_NE(word(0x4E0), 0u) << "module handle";
    EXPECT_EQ(word(0x4E8), 7u * 3 + 2) << "the script routine's answer";
    EXPECT_EQ(word(0x4EC), 0u) << "brevo@2.dll unloaded";
    EXPECT_EQ(ctx.r3.u64, 0u);
    EXPECT_EQ(ctx.lr, 0xBCBCBCBCu);
    EXPECT_FALSE(kernel.GetModule("brevo@2.dll")) << "the only load was taken back";
  }
  vantor::runtime::FunctionDispatcher::SetActive(nullptr);
}

// Only the interpolation scene gives the title a view owner and a display
// record; the view block's routines run through their bound hooks (the native
// renderer off here).
TEST(DefaultTitle, InterpolationSceneHasAViewOwner) {
  for (const bool scene : {false, true}) {
    SCOPED_TRACE(scene);
    if (scene) ::setenv("QUENMARK_STANDIN_SCENE", "interpolation", 1);
    vantor::memory::Memory memory;
    vantor::runtime::FunctionDispatcher dispatcher(&memory);
    ASSERT_TRUE(LayOutTitle(memory, dispatcher));
    vantor::runtime::ThreadState state(&memory, 1);
    vantor::runtime::ThreadState::Scope bound(&state);
    uint8_t* base = memory.virtual_membase();
    auto word = [&](uint32_t address) { return vantor::load_and_swap<uint32_t>(memory.TranslateVirtual(address)); };
    PPCContext ctx{};
    sub_826ACF00(ctx, base);
    ::unsetenv("QUENMARK_STANDIN_SCENE");
    EXPECT_EQ(word(0x82709C40) != 0, scene) << "the view owner";
    EXPECT_EQ(word(0x82709C3C) != 0, scene) << "the display record";
    for (const uint32_t routine : {0x82684050u, 0x8259FF40u}) dispatcher.GetFunction(routine)(ctx, base);
    EXPECT_EQ(word(PPC_DATA_BASE + 0x30000), 1u) << "views";
    EXPECT_EQ(word(PPC_DATA_BASE + 0x3000C), 1u) << "view block ends";
    vantor::runtime::FunctionDispatcher::SetActive(nullptr);
  }
}

// The title laid out with its data records and the scene's physical arena, a
// device record and a stack, on a guest thread of its own.
class DefaultTitleDevice : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(LayOutTitle(memory_, dispatcher_));
    state_ = std::make_unique<vantor::runtime::ThreadState>(&memory_, 1);
    bound_.emplace(state_.get());
    base_ = memory_.virtual_membase();
    ASSERT_TRUE(memory_.LookupHeap(scene_data::kPhysicalArena)
                    ->AllocFixed(scene_data::kPhysicalArena, scene_data::kPhysicalArenaSize, 0x1000,
                                 vantor::memory::kMemoryAllocationReserve | vantor::memory::kMemoryAllocationCommit,
                                 vantor::memory::kMemoryProtectRead | vantor::memory::kMemoryProtectWrite));
    for (const auto& [address, bytes] : scene_data::ImageRecords()) std::memcpy(base_ + address, bytes.data(), bytes.size());
    device_ = memory_.SystemHeapAlloc(24576, 128);
    const uint32_t stack = memory_.SystemHeapAlloc(4096, 16);
    ASSERT_NE(device_, 0u);
    ASSERT_NE(stack, 0u);
    vantor::store_and_swap<uint32_t>(base_ + scene_data::kDeviceWord, device_);
    ctx_.r1.u64 = stack + 2048;
  }
  void TearDown() override { vantor::runtime::FunctionDispatcher::SetActive(nullptr); }

  uint32_t Word(uint32_t offset) const { return vantor::load_and_swap<uint32_t>(base_ + device_ + offset); }

  vantor::memory::Memory memory_;
  vantor::runtime::FunctionDispatcher dispatcher_{&memory_};
  std::unique_ptr<vantor::runtime::ThreadState> state_;
  std::optional<vantor::runtime::ThreadState::Scope> bound_;
  uint8_t* base_ = nullptr;
  uint32_t device_ = 0;
  PPCContext ctx_{};
};

// The start screen's frames leave the flip counter to the swap: the title's own
// swap counts one flip per waited previous frame, as the native swap does, so
// a frozen clock advances one step per frame on either renderer.
TEST_F(DefaultTitleDevice, OnlyTheSwapCountsTheStartScreensFlips) {
  for (uint32_t frame = 0; frame < 3; ++frame) {
    SCOPED_TRACE(frame);
    const uint32_t flips = Word(16552);
    StartScreenFrame(ctx_, base_);
    EXPECT_EQ(Word(16552), flips) << "the frame's draws count no flip";
    EXPECT_EQ(Word(16532), 2 * (frame + 1)) << "vertical blanks";
    ctx_.r3.u64 = device_;
    ctx_.r4.u64 = scene_data::kFrontHeader;
    __imp__sub_82138A20(ctx_, base_);
    // The first swap has no previous frame to wait for.
    EXPECT_EQ(Word(16552), frame) << "flips";
    EXPECT_EQ(Word(16544), frame + 1) << "swaps";
  }
}

// Without the native renderer the title's own initializer, defaults and
// BeginTiling leave the register shadow and fetch constants that the native
// renderer's models write: a sample of each routine's words.
TEST_F(DefaultTitleDevice, OwnDeviceRoutinesLeaveTheRegisterShadow) {
  ctx_.r3.u64 = device_;
  __imp__sub_821483D0(ctx_, base_);
  __imp__sub_8213E610(ctx_, base_);
  __imp__sub_8213A7E0(ctx_, base_);
  const struct {
    uint32_t offset, value;
  } kWords[] = {
      {0x28CC, 0x00FFFFFF}, {0x6F0, 1},            // the initializer: a scissor word, a vertex fetch's type
      {0x28D8, 0x0000FFFF}, {0x4A4, 0x01000000},   // the defaults: a mask word, a texture fetch's word 3
      {0x2908, 0x44200000}, {0x2910, 0xC3B40000},  // BeginTiling: the viewport's x scale 640, y scale -360
  };
  for (const auto& w : kWords) EXPECT_EQ(Word(w.offset), w.value) << std::hex << w.offset;
}

TEST(DefaultTitle, Brevo2XexMatchesTheLibraryImage) {
  std::ifstream in(std::string(GAME_FOLDER) + "/brevo@2.dll", std::ios::binary);
  ASSERT_TRUE(in);
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string error;
  auto module = vantor::system::XexModule::Parse(bytes, &error);
  ASSERT_TRUE(module) << error;
  EXPECT_EQ(module->entry_point(), 0x88040000u);
  EXPECT_EQ(module->image_base(), 0x88000000u);
  EXPECT_EQ(module->image_size(), 0x003D0000u);
}

TEST(DefaultTitle, DefaultXexDescribesTheImage) {
  std::ifstream in(DEFAULT_XEX_PATH, std::ios::binary);
  ASSERT_TRUE(in) << DEFAULT_XEX_PATH;
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string error;
  auto module = vantor::system::XexModule::Parse(bytes, &error);
  ASSERT_TRUE(module) << error;
  EXPECT_EQ(module->entry_point(), PPC_ENTRY_POINT);
  EXPECT_EQ(module->image_base(), PPC_IMAGE_BASE);
  EXPECT_EQ(module->image_size(), PPC_IMAGE_SIZE);
  EXPECT_EQ(module->title_id(), 0x4A3C91B2u);
}

}  // namespace

// The port's reviewed values are the stand-in title's own: the checked-in
// reviewed.toml is what make_default_xex writes from the title's table.
TEST(DefaultTitle, CheckedInReviewedValuesAreTheTitlesOwn) {
  auto read = [](const char* path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  const std::string candidate = read(CANDIDATE_REVIEWED);
  ASSERT_FALSE(candidate.empty());
  EXPECT_EQ(read(CHECKED_IN_REVIEWED), candidate) << "run make_default_xex and check in its reviewed.toml";
}
