// The four module libraries as built, loaded the way the runtime loads them.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <vantor/cvar.h>
#include <vantor/filesystem.h>
#include <vantor/function_dispatcher.h>
#include <vantor/image_info.h>
#include <vantor/input/mnk.h>
#include <vantor/kernel/exports.h>

#include "guest_fixture.h"

// The window's way of handing mouse motion to the runtime.
namespace vantor::input::mnk::detail {
void FeedMouseMotion(float dx, float dy);
}

namespace quenmark::mouse_camera_script::testing {
namespace {

// What one library must report, as guest addresses and sizes. The indirect table starts where the
// image ends, for example 0x88000000 + 0x3C0000 = 0x883C0000. The number is what the module's
// routine at code base + 0x200 adds to its result, which tells the four apart.
struct Library {
  const char* file;
  uint32_t code_size, image_size, indirect_table, first_thunk, last_thunk, hook, caller, number;
};
const Library kLibraries[] = {
    {"libquenmark_brevo.so", 0x360C20, 0x3C0000, 0x883C0000, 0x883A0A28, 0x883A0BD8, 0x882227F8, 0x88228F58, 0},
    {"libquenmark_brevo1.so", 0x3687A0, 0x3C0000, 0x883C0000, 0x883A85A8, 0x883A8758, 0x88228C18, 0x8822F378, 1},
    {"libquenmark_brevo2.so", 0x375800, 0x3D0000, 0x883D0000, 0x883B5608, 0x883B57B8, 0x88234D28, 0x8823B488, 2},
    {"libquenmark_brevo3.so", 0x376A40, 0x3D0000, 0x883D0000, 0x883B6848, 0x883B69F8, 0x88235D10, 0x8823C470, 3},
};

// The runtime library's kernel exports the thunks are bound to, by name. They
// are looked up in the runtime library itself: this program also links the
// executable's own kernel handlers, some under the same names, which the
// module libraries must not reach.
const char* const kKernelImports[] = {
    "__imp____C_specific_handler", "__imp__KeBugCheck", "__imp__KeTlsAlloc", "__imp__KeTlsGetValue",
    "__imp__KeTlsSetValue", "__imp__KeTlsFree", "__imp__RtlLeaveCriticalSection", "__imp__RtlEnterCriticalSection",
    "__imp__RtlInitializeCriticalSection", "__imp__RtlImageXexHeaderField", "__imp__RtlInitAnsiString",
    "__imp__NtAllocateVirtualMemory", "__imp__KeBugCheckEx", "__imp__KeGetCurrentProcessType",
    "__imp__NtFreeVirtualMemory", "__imp__RtlCompareMemoryUlong", "__imp__NtQueryVirtualMemory",
    "__imp__RtlRaiseException", "__imp__NtOpenFile", "__imp__NtSetInformationFile", "__imp__NtQueryInformationFile",
    "__imp__NtQueryVolumeInformationFile", "__imp__NtQueryDirectoryFile", "__imp__NtReadFileScatter",
    "__imp__NtReadFile", "__imp__NtCreateFile", "__imp__NtDuplicateObject", "__imp__NtClose",
};

// Finds the library through the address of an export it is known to hold, then looks the name up
// in that library alone. Gives null if the library or the name is not found.
PPCFunc* RuntimeExport(const char* name) {
  Dl_info info{};
  // The library that holds one of the runtime's own exports.
  if (!dladdr(reinterpret_cast<void*>(&__imp__NtClose), &info) || !info.dli_fname) return nullptr;
  // RTLD_NOLOAD gives a handle to the copy already in the process and never maps another, so the
  // addresses can be compared with those the modules are bound to.
  void* runtime = dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD);
  if (!runtime) return nullptr;
  auto* function = reinterpret_cast<PPCFunc*>(dlsym(runtime, name));
  // This gives back only the reference taken above; the runtime stays loaded, and the function
  // pointer stays valid.
  dlclose(runtime);
  return function;
}


using GetImageInfo = const vantor::PPCImageInfo* (*)();
using Register = void (*)(vantor::runtime::FunctionRegistrar*);

// A loaded library and its two exports.
class Loaded {
 public:
  // On failure all three pointers stay null and ok() is false. RTLD_NOW resolves every function at
  // once, so a kernel import that cannot be found fails here and not at its first call. RTLD_LOCAL
  // keeps one module's symbols from answering for another's, as the four libraries are built
  // alike.
  explicit Loaded(const char* file) {
    const std::filesystem::path path = vantor::filesystem::GetExecutableFolder() / file;
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) return;
    get_image_info = reinterpret_cast<GetImageInfo>(dlsym(handle_, "VantorModule_GetImageInfo"));
    register_functions = reinterpret_cast<Register>(dlsym(handle_, "VantorModule_Register"));
  }
  // The image record and the module's functions live in the library, so no pointer to them may be
  // used after this.
  ~Loaded() {
    if (handle_) dlclose(handle_);
  }
  // A copy would close the same handle a second time.
  Loaded(const Loaded&) = delete;
  Loaded& operator=(const Loaded&) = delete;
  bool ok() const { return handle_ && get_image_info && register_functions; }
  void* handle() const { return handle_; }

  GetImageInfo get_image_info = nullptr;
  Register register_functions = nullptr;

 private:
  void* handle_ = nullptr;
};

// Keeps the registrations in call order, so that they can be compared with the image's own table.
class RecordingRegistrar : public vantor::runtime::FunctionRegistrar {
 public:
  void RegisterFunction(uint32_t guest_address, PPCFunc* host_function) override {
    calls.emplace_back(guest_address, host_function);
  }
  std::vector<std::pair<uint32_t, PPCFunc*>> calls;
};

TEST(ModuleLibrary, ImageRecordAndRegistration) {
  for (const Library& library : kLibraries) {
    SCOPED_TRACE(library.file);
    Loaded loaded(library.file);
    ASSERT_TRUE(loaded.ok()) << dlerror();
    // Nothing beyond the two exports is visible.
    EXPECT_EQ(dlsym(loaded.handle(), "ppc_image_info"), nullptr);
    // RTLD_LOCAL does not hide a symbol from a lookup through the handle, so null here means that
    // it is not exported.
    EXPECT_EQ(dlsym(loaded.handle(), "sub_88040000"), nullptr);

    const vantor::PPCImageInfo* image = loaded.get_image_info();
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(loaded.get_image_info(), image);
    EXPECT_EQ(image->code_base, 0x88040000u);
    EXPECT_EQ(image->code_size, library.code_size);
    EXPECT_EQ(image->image_base, 0x88000000u);
    EXPECT_EQ(image->image_size, library.image_size);
    EXPECT_EQ(image->indirect_table_address(), library.indirect_table);
    EXPECT_EQ(image->vantorcrt_heap, 0);
    EXPECT_EQ(image->register_modules, nullptr);
    const uint8_t flags[8] = {0, 1, 1, 1, 0, 1, 0, 1};
    EXPECT_EQ(std::memcmp(image->flags, flags, 8), 0);

    RecordingRegistrar registrar;
    loaded.register_functions(&registrar);
    std::vector<std::pair<uint32_t, PPCFunc*>> table;
    // The table ends at an entry with both halves zero. An entry with just one half zero does not
    // stop the walk and fails the checks below.
    for (const PPCFuncMapping* entry = image->func_mappings; entry->guest || entry->host; ++entry) {
      table.emplace_back(entry->guest, entry->host);
    }
    EXPECT_EQ(registrar.calls, table) << "one call per table entry, in table order";
    // This also keeps the subtraction of 28 below from wrapping around.
    ASSERT_GE(table.size(), 30u);
    EXPECT_EQ(table.front().first, image->code_base);
    std::set<PPCFunc*> hosts;
    for (size_t i = 0; i < table.size(); ++i) {
      if (i) {
        // Strictly rising addresses also rule out two entries for one address.
        EXPECT_LT(table[i - 1].first, table[i].first);
      }
      EXPECT_NE(table[i].second, nullptr);
      hosts.insert(table[i].second);
    }
    EXPECT_EQ(hosts.size(), table.size()) << "the wrapped camera routine has no entry of its own";

    // The last 28 entries are the kernel import thunks, 16 bytes apart.
    const size_t first = table.size() - 28;
    for (size_t i = 0; i < 28; ++i) {
      // The last of the 28 lies 27 * 16 = 0x1B0 above the first: 0x883A0A28 leads to 0x883A0BD8 in
      // the first library.
      EXPECT_EQ(table[first + i].first, library.first_thunk + 16 * i);
      const PPCFunc* expected = RuntimeExport(kKernelImports[i]);
      ASSERT_NE(expected, nullptr) << kKernelImports[i];
      EXPECT_EQ(table[first + i].second, expected) << "thunk " << i << " " << kKernelImports[i];
    }
    EXPECT_EQ(table.back().first, library.last_thunk);
    EXPECT_EQ(std::count_if(table.begin(), table.end(), [&](const auto& e) { return e.first == library.hook; }), 1);
  }
}

// A module bound into its own guest memory the way the runtime binds it.
class BoundModule {
 public:
  // Every failed step returns with ready_ still false, and image_ or dispatcher_ may then be null,
  // so a test must check ready() before it uses image(), dispatcher() or Call(). The guest image
  // is allocated before the module is registered, and the dispatcher is made active before any
  // guest code runs, since calls outside the module's table go through it.
  explicit BoundModule(const Library& library) : loaded_(library.file) {
    if (!loaded_.ok() || !guest_.ready()) return;
    image_ = loaded_.get_image_info();
    vantor::memory::BaseHeap* heap = guest_.memory().LookupHeap(image_->image_base);
    if (!heap || !heap->AllocFixed(image_->image_base, image_->image_size, 0,
                                   vantor::memory::kMemoryAllocationReserve | vantor::memory::kMemoryAllocationCommit,
                                   vantor::memory::kMemoryProtectRead | vantor::memory::kMemoryProtectWrite)) {
      return;
    }
    dispatcher_ = std::make_unique<vantor::runtime::FunctionDispatcher>(&guest_.memory());
    if (!dispatcher_->RegisterImage(*image_)) return;
    loaded_.register_functions(dispatcher_.get());
    vantor::runtime::FunctionDispatcher::SetActive(dispatcher_.get());
    stack_ = guest_.Alloc(0x2000);
    ready_ = stack_ != 0;
  }
  // Runs before the members are destroyed, so the runtime is never left with a pointer to a dead
  // dispatcher.
  ~BoundModule() { vantor::runtime::FunctionDispatcher::SetActive(nullptr); }
  BoundModule(const BoundModule&) = delete;
  BoundModule& operator=(const BoundModule&) = delete;

  bool ready() const { return ready_; }
  GuestMemory& guest() { return guest_; }
  const vantor::PPCImageInfo& image() const { return *image_; }
  vantor::runtime::FunctionDispatcher& dispatcher() { return *dispatcher_; }
  // The middle of the 0x2000 byte block: frames grow down into the lower half, and the upper half
  // is there for accesses above the stack pointer.
  uint32_t stack_top() const { return stack_ + 0x1000; }

  // Runs the function bound at a guest address on a context with a stack.
  PPCContext Call(uint32_t address, uint32_t r3, uint32_t r4 = 0) {
    PPCContext ctx{};
    ctx.r1.u64 = stack_top();
    ctx.r3.u64 = r3;
    ctx.r4.u64 = r4;
    // A value that is no target used here. If it is still there after the call, the runtime's
    // indirect-call path was not taken.
    ctx.pending_target = 0xFFFFFFFFu;
    PPCFunc* function = dispatcher_->GetFunction(address);
    EXPECT_NE(function, nullptr);
    if (function) function(ctx, guest_.base());
    return ctx;
  }

 private:
  // Members are destroyed from the last to the first: the dispatcher goes before the library whose
  // functions it holds, and the guest memory it points to goes last.
  GuestMemory guest_;
  Loaded loaded_;
  const vantor::PPCImageInfo* image_ = nullptr;
  std::unique_ptr<vantor::runtime::FunctionDispatcher> dispatcher_;
  uint32_t stack_ = 0;
  bool ready_ = false;
};

// Host functions bound outside the module's table; each answers its own r3.
void MarkInsideEnd(PPCContext& ctx, uint8_t*) { ctx.r3.u64 = 11; }
void MarkBeyondEnd(PPCContext& ctx, uint8_t*) { ctx.r3.u64 = 12; }
void MarkBelowCode(PPCContext& ctx, uint8_t*) { ctx.r3.u64 = 13; }
void MarkEmptySlot(PPCContext& ctx, uint8_t*) { ctx.r3.u64 = 14; }

// The module looks a target up in its own table when it can and asks the runtime otherwise. The
// table reaches 0x10000 bytes past the end of the code, so end + 0xFFFC has the last slot and end
// + 0x10000 has none.
TEST(ModuleLibrary, IndirectCallsUseTheTableInsideTheCodeRangeAndTheRuntimeElsewhere) {
  const Library& library = kLibraries[2];
  BoundModule bound(library);
  ASSERT_TRUE(bound.ready());
  const vantor::PPCImageInfo* image = &bound.image();
  vantor::runtime::FunctionDispatcher* dispatcher = &bound.dispatcher();
  const uint32_t end = image->code_base + image->code_size;
  dispatcher->RegisterFunction(end + 0xFFFC, MarkInsideEnd);
  dispatcher->RegisterFunction(end + 0x10000, MarkBeyondEnd);
  dispatcher->RegisterFunction(image->code_base - 4, MarkBelowCode);
  // A function the runtime knows whose table slot is empty.
  const uint32_t empty = image->code_base + 0x300;
  dispatcher->RegisterFunction(empty, MarkEmptySlot);
  // A slot takes 8 bytes for each 4-byte guest instruction, hence the offset times two: 0x300
  // leads to byte 0x600 of the table. The slot is cleared after the registration, because
  // registering an address inside the table's range fills its slot.
  std::memset(bound.guest().memory().TranslateVirtual(image->indirect_table_address() + (empty - image->code_base) * 2), 0,
              8);

  struct Case {
    const char* name;
    uint32_t target;
    uint64_t r3;
    bool through_runtime;
  };
  // The first case expects 7 * 3 + 2 = 23 from the module's own routine; the others expect the
  // number of the host function that must be reached.
  const Case cases[] = {
      {"a translated function of the module", image->code_base + 0x200, 7 * 3 + library.number, false},
      {"the last slot of the table", end + 0xFFFC, 11, false},
      {"just past the table", end + 0x10000, 12, true},
      {"below the code base", image->code_base - 4, 13, true},
      {"an empty slot", empty, 14, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The module's script-callback routine calls the routine at r4 with r3.
    const PPCContext ctx = bound.Call(image->code_base + 0x100, 7, c.target);
    EXPECT_EQ(ctx.r3.u64, c.r3);
    // The runtime's path leaves the target here, while a call through the table leaves the
    // starting value.
    EXPECT_EQ(ctx.pending_target, c.through_runtime ? c.target : 0xFFFFFFFFu);
    EXPECT_EQ(ctx.r1.u64, bound.stack_top()) << "the stack frame is restored";
  }
}

// Calls the camera step at the caller's address, which leads through the hook to the wrapped
// routine. That routine stores the offset it was given at s + 64 and s + 68, where the test reads
// it.
TEST(ModuleLibrary, CameraStepRunsTheHookAndTheWrappedRoutine) {
  for (const Library& library : kLibraries) {
    SCOPED_TRACE(library.file);
    BoundModule bound(library);
    ASSERT_TRUE(bound.ready());
    GuestMemory& guest = bound.guest();
    Camera camera(guest);
    // The camera's own offset, which the step hands to the camera routine.
    guest.SetFloat(camera.s + 72, 1.0f);
    guest.SetFloat(camera.s + 76, 0.0f);

    // Set for each library in turn, since the flag is shared by the process and the round before
    // left it on.
    vantor::cvar::SetFlagByName("mouse_camera_direct", "false");
    bound.Call(library.caller, camera.s);
    EXPECT_EQ(guest.Float(camera.s + 64), 1.0f);
    EXPECT_EQ(guest.Float(camera.s + 68), 0.0f);

    // With the direct camera on, motion made while the hook runs turns the offset.
    vantor::cvar::SetFlagByName("mouse_camera_direct", "true");
    // This pass comes before any motion, so that the hook is already running when the motion
    // arrives; the next pass applies it.
    bound.Call(library.caller, camera.s);
    vantor::input::mnk::detail::FeedMouseMotion(10.0f, 0.0f);
    bound.Call(library.caller, camera.s);
    const float x = guest.Float(camera.s + 64);
    const float y = guest.Float(camera.s + 68);
    // The offset starts at (1, 0), whose angle is 0, so the angle of the result is the turn
    // itself: 10 units at sensitivity 1 give 0.03 radians.
    EXPECT_NEAR(std::atan2(y, x), 10.0f * 0.003f * static_cast<float>(vantor::input::mnk::MouseCameraSensitivity()),
                1e-5);
  }
}

}  // namespace
}  // namespace quenmark::mouse_camera_script::testing
