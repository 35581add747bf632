// The module exports on real modules: small XEX2 files on a host folder
// mounted as the game device, loaded, looked up and unloaded through the
// handlers as the title calls them.
#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include <vantor/system/xmodule.h>
#include <vantor/system/xthread.h>
#include <vantor/vfs/devices.h>
#include <vantor/vfs/virtual_file_system.h>

#include "guest_thread_support.h"
#include "kernel/kernel_exports.h"

namespace {

using namespace vantor::kernel::xboxkrnl;
using quenmark::test::BuildXex;
using quenmark::test::GuestKernelTest;

// Builds small modules in a temporary folder, mounts it as the game device and drives the module
// exports on them, checking statuses, handles and load counts. SetUp prepares a library on disk
// and an executable loaded from memory; the simple tests then call through Load and Unload on the
// test's context. Modules with an entry point are loaded from guest threads, through GuestLoad and
// GuestUnload. Tests whose entry point starts another thread use StartAndAwait for it, and must
// call AwaitStarted before they read that thread's results.
constexpr uint32_t kExecutableBase = 0x82000000u;
constexpr uint32_t kLibraryBase = 0x82100000u;

class ModuleExports : public GuestKernelTest {
 protected:
  void SetUp() override {
    GuestKernelTest::SetUp();
    // The seed, the test's name and the fixture's address together keep runs that overlap out of
    // each other's folders.
    folder_ = std::filesystem::temp_directory_path() /
              ("quenmark-kernel-modules-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name() + "-" +
               std::to_string(reinterpret_cast<uintptr_t>(this)));
    std::filesystem::create_directories(folder_);
    // The export table has slots for ordinals 1 to 7 but only 1 and 7 are filled; 2 to 6 stay
    // zero, which the procedure lookups use as a missing export. Only ordinal 7 has a name.
    Write("brevo.dll", BuildXex(kLibraryBase, 0, {{1, "", 0x1000}, {7, "BrevoRegister", 0x1100}},
                                {{".rdata", 0x2000, 0x300}}));
    file_system_ = std::make_unique<vantor::filesystem::VirtualFileSystem>();
    auto device = std::make_unique<vantor::filesystem::HostPathDevice>("\\Device\\Harddisk0\\Game", folder_, true);
    ASSERT_TRUE(device->Initialize());
    ASSERT_TRUE(file_system_->RegisterDevice(std::move(device)));
    ASSERT_TRUE(file_system_->RegisterSymbolicLink("game:", "\\Device\\Harddisk0\\Game"));
    // The kernel is given a plain pointer while the fixture keeps ownership, so the file system
    // has to outlive the kernel.
    kernel_->set_file_system(file_system_.get());

    // The executable: privileges 1 and 33 (bit 1) and 4 set.
    auto executable = vantor::system::object_ref<vantor::system::UserModule>(
        new vantor::system::UserModule(kernel_.get(), "game:\\default.xex"));
    // Loaded from bytes, so no default.xex exists in the folder. The flags 0x12 are binary 10010,
    // which sets bits 1 and 4.
    ASSERT_EQ(executable->LoadFromMemory(BuildXex(kExecutableBase, 0x12, {{3, "TitleExport", 0x1200}})), 0u);
    kernel_->RegisterModule(executable.get());
    kernel_->SetExecutableModule(std::move(executable));
  }
  void TearDown() override {
    // The base class goes first because it destroys the kernel, which still points at the file
    // system. The file system goes next, and the folder it was mounted on last.
    GuestKernelTest::TearDown();
    file_system_.reset();
    std::error_code error;
    // The overload with an error code does not throw for a file it cannot delete, so leftovers do
    // not fail the test.
    std::filesystem::remove_all(folder_, error);
  }
  void Write(const std::string& name, const std::vector<uint8_t>& bytes) {
    std::ofstream out(folder_ / name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  // XexLoadImage(name, 0, 0, &handle) answering the status; the handle in *handle.
  uint32_t Load(const std::string& name, uint32_t* handle) {
    const uint32_t out = Scratch(0x10);
    // Marks the output word, so a handle of 0 written by a failed load can be told from a word
    // that was never touched.
    Store32(out, 0xCDCDCDCDu);
    Args({PutString(0x100, name), 0, 0, out});
    Call(__imp__XexLoadImage);
    *handle = Load32(out);
    return static_cast<uint32_t>(ctx_.r3.u64);
  }
  uint32_t Unload(uint32_t handle) {
    Args({handle});
    Call(__imp__XexUnloadImage);
    return static_cast<uint32_t>(ctx_.r3.u64);
  }
  // The load count is a 16-bit big-endian field 0x40 bytes into the record the handle points at.
  // It is read directly, so the handle must belong to a module that is still loaded.
  uint16_t Count(uint32_t handle) { return vantor::load_and_swap<uint16_t>(Host(handle + 0x40)); }
  // XexLoadImage and XexUnloadImage as a guest thread calls them (entry points run there).
  uint32_t GuestLoad(PPCContext& ctx, uint32_t name, uint32_t out) {
    return static_cast<uint32_t>(Invoke(__imp__XexLoadImage, ctx, {name, 0, 0, out}));
  }
  uint32_t GuestUnload(PPCContext& ctx, uint32_t handle) {
    return static_cast<uint32_t>(Invoke(__imp__XexUnloadImage, ctx, {handle}));
  }
  // Starts body on another guest thread and waits up to two seconds for it:
  // the wait's status (success, or the timeout status when the thread is held
  // up). The thread is kept for AwaitStarted.
  vantor::system::X_STATUS StartAndAwait(int slot, vantor::test::GuestCode::Body body) {
    auto thread = StartGuest(slot, std::move(body));
    const uint64_t timeout = vantor::test::RelativeMs(2000);
    // A limited wait, so that a thread blocked by a lock held further up the caller's stack shows
    // up as a timeout status instead of hanging the test.
    const vantor::system::X_STATUS status = thread->Wait(0, 0, 0, &timeout);
    // Taken only after the wait, so the mutex is not held while the other thread runs.
    std::lock_guard lock(started_mutex_);
    // Kept even when the wait timed out: the body may still be using the test's locals through its
    // references, so somebody has to wait for it later.
    started_.push_back(std::move(thread));
    return status;
  }
  // Waits for the threads StartAndAwait started (a held-up one finishes once
  // the caller has gone on).
  void AwaitStarted() {
    // Held through the waits, so this is called once the guest thread that used StartAndAwait has
    // ended and nothing more will be added.
    std::lock_guard lock(started_mutex_);
    for (auto& thread : started_) thread->Wait(0, 0, 0, nullptr);
    started_.clear();
  }

  std::mutex started_mutex_;
  std::vector<vantor::system::object_ref<vantor::system::XThread>> started_;

  std::filesystem::path folder_;
  std::unique_ptr<vantor::filesystem::VirtualFileSystem> file_system_;
};

TEST_F(ModuleExports, ModuleHandlesByNameAndOfTheExecutable) {
  const uint32_t out = Scratch(0x10);
  // A null name asks for the executable.
  Args({0, out});
  Call(__imp__XexGetModuleHandle);
  EXPECT_EQ(ctx_.r3.u64, 0u);
  EXPECT_EQ(Load32(out), kernel_->GetExecutableModule()->hmodule_ptr());

  Args({PutString(0x100, "default.xex"), out});
  Call(__imp__XexGetModuleHandle);
  EXPECT_EQ(ctx_.r3.u64, 0u);
  EXPECT_EQ(Load32(out), kernel_->GetExecutableModule()->hmodule_ptr());

  // A module that is not loaded: 0 and 0x490, and it is not loaded by asking.
  Store32(out, 0xCDCDCDCDu);
  // The file is on the mounted device and could be loaded, so the failure shows that the lookup
  // considers only loaded modules.
  Args({PutString(0x100, "brevo.dll"), out});
  Call(__imp__XexGetModuleHandle);
  EXPECT_EQ(ctx_.r3.u64, 0x490u);
  EXPECT_EQ(Load32(out), 0u);
  EXPECT_FALSE(kernel_->GetModule("brevo.dll"));

  // The module exists, so the error comes from the null output address alone.
  Args({PutString(0x100, "default.xex"), 0});
  Call(__imp__XexGetModuleHandle);
  EXPECT_EQ(ctx_.r3.u64, 0x490u) << "no place for the handle";
}

TEST_F(ModuleExports, LoadAndUnloadCounts) {
  uint32_t handle = 0;
  ASSERT_EQ(Load("brevo.dll", &handle), 0u);
  ASSERT_NE(handle, 0u);
  EXPECT_EQ(Count(handle), 1);
  uint32_t again = 0;
  // A bare name and a full path lead to the same module, so the second load only raises the count
  // from 1 to 2.
  EXPECT_EQ(Load("game:\\brevo.dll", &again), 0u);
  EXPECT_EQ(again, handle) << "the loaded module is reused";
  EXPECT_EQ(Count(handle), 2);

  EXPECT_EQ(Unload(handle), 0u);
  EXPECT_EQ(Count(handle), 1);
  EXPECT_TRUE(kernel_->GetModule("brevo.dll")) << "still loaded at count 1";
  EXPECT_EQ(Unload(handle), 0u);
  EXPECT_FALSE(kernel_->GetModule("brevo.dll")) << "the unload to 0 unloads";

  // A later load loads it anew.
  uint32_t reloaded = 0;
  EXPECT_EQ(Load("brevo.dll", &reloaded), 0u);
  EXPECT_NE(reloaded, 0u);
  EXPECT_EQ(Count(reloaded), 1);

  // A module that cannot be loaded.
  uint32_t missing = 0;
  // The helper marked the output word before the call, so the 0 below was written by the failing
  // load.
  EXPECT_EQ(Load("missing.dll", &missing), 0xC000000Fu);
  EXPECT_EQ(missing, 0u);
  Args({0, 0, 0, 0});
  Call(__imp__XexLoadImage);
  EXPECT_EQ(ctx_.r3.u64, 0xC000000Fu) << "null name and handle pointers";

  // Handles without a module, and the executable (not unloaded here, count unchanged).
  EXPECT_EQ(Unload(0), 0xC0000008u);
  // This address is mapped memory but no module's handle, so being non-zero and readable is not
  // enough to be accepted.
  EXPECT_EQ(Unload(Scratch(0x800)), 0xC0000008u);
}

TEST_F(ModuleExports, KernelModulesAreNeverUnloaded) {
  // A minimal kernel module that exports nothing: both lookups answer 0, so every procedure
  // request on it fails.
  class KernelModule : public vantor::system::XModule {
   public:
    explicit KernelModule(vantor::system::KernelState* kernel)
        : XModule(kernel, ModuleType::kKernelModule, "xboxkrnl.exe") {
      // Creates the record whose guest address serves as the module's handle. The exports could
      // not be given this module without it.
      CreateLoaderRecord(0x80040000u, 0, 0x1000);
    }
    uint32_t GetProcAddressByOrdinal(uint16_t) override { return 0; }
    uint32_t GetProcAddressByName(std::string_view) override { return 0; }
  };
  auto module = vantor::system::object_ref<KernelModule>(new KernelModule(kernel_.get()));
  kernel_->RegisterModule(module.get());
  const uint32_t handle = module->hmodule_ptr();
  ASSERT_NE(handle, 0u);
  // A count of 3 would drop to 2 in an ordinary unload. Here the call reports success and the
  // count stays at 3.
  module->set_load_count(3);
  EXPECT_EQ(Unload(handle), 0u);
  EXPECT_EQ(module->load_count(), 3);
  EXPECT_TRUE(kernel_->GetModule("xboxkrnl.exe"));

  // A procedure lookup in it that fails names the module.
  const uint32_t out = Scratch(0x10);
  Args({handle, 5, out});
  Call(__imp__XexGetProcedureAddress);
  EXPECT_EQ(ctx_.r3.u64, 0xC0000263u);
  EXPECT_EQ(sink_->Count("ERROR: XexGetProcedureAddress ordinal 5 (0x5) in 'xboxkrnl.exe' not found!"), 1u);
}

TEST_F(ModuleExports, TwoThreadsLoadingOneModuleLoadItOnce) {
  constexpr int kThreads = 8;
  // Every thread writes only its own elements, so the vectors need no lock. The statuses start at
  // 1, so one that was never written cannot pass for success.
  std::vector<uint32_t> handles(kThreads, 0);
  std::vector<uint32_t> statuses(kThreads, 1);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  // Written once before any thread starts, since they all read the same scratch string. Only the
  // output words are separate, four bytes apart.
  const uint32_t name = PutString(0x100, "brevo.dll");
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      PPCContext ctx{};
      const uint32_t out = Scratch(0x200 + static_cast<uint32_t>(i) * 4);
      ctx.r3.u64 = name;
      ctx.r6.u64 = out;
      // Each thread reports in and then spins until all eight have, so the loads overlap as much
      // as possible instead of running one after another.
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      __imp__XexLoadImage(ctx, base());
      statuses[i] = ctx.r3.u32;
      handles[i] = Load32(out);
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(statuses[i], 0u);
    EXPECT_EQ(handles[i], handles[0]);
  }
  // All eight loads count although only one of them brought the module in.
  EXPECT_EQ(Count(handles[0]), kThreads);
  size_t loaded = 0;
  for (const auto& module : kernel_->loaded_modules()) loaded += module->Matches("brevo.dll") ? 1 : 0;
  EXPECT_EQ(loaded, 1u);
}

// A module's entry point (run on the loading guest thread, with no lock of the
// exports held) may wait for another thread that loads a module.
TEST_F(ModuleExports, AnEntryPointWaitsForAnotherThreadsLoad) {
  std::atomic<uint32_t> waited{1};
  std::atomic<uint32_t> second_status{1};
  const uint32_t second_name = PutString(0x140, "second.dll");
  // Bound before the file is written, because the guest address it returns goes into the module's
  // header as its entry point.
  const uint32_t entry = Bind(1, [&](PPCContext& ctx) {
    if (ctx.r4.u32 != 1) return;  // attach only
    // The thread started here must finish its own load while this entry point is still running. If
    // the first load kept a lock during the call, the wait would run out after two seconds.
    waited = StartAndAwait(2, [&](PPCContext& loader) {
      second_status = GuestLoad(loader, second_name, Scratch(0x210));
    });
  });
  // Each image covers 0x10000 bytes, so bases 0x100000 apart do not overlap and both modules can
  // be loaded together.
  Write("first.dll", BuildXex(0x82200000u, 0, {}, {}, 0, entry));
  Write("second.dll", BuildXex(0x82300000u, 0, {}));
  const uint32_t first_name = PutString(0x100, "first.dll");
  uint32_t first_status = 1;
  // Runs at slot 15 by default, which leaves slots 1 and 2 to the entry point and the second
  // loader.
  OnGuestThread([&](PPCContext& ctx) { first_status = GuestLoad(ctx, first_name, Scratch(0x200)); });
  // After a timeout the second loader can finish only now that the first load has returned, so its
  // status is not read before this.
  AwaitStarted();
  EXPECT_EQ(first_status, 0u);
  EXPECT_EQ(waited.load(), vantor::system::X_STATUS_SUCCESS) << "the other thread's load was held up";
  EXPECT_EQ(second_status.load(), 0u);
  EXPECT_EQ(Count(Load32(Scratch(0x200))), 1);
  EXPECT_EQ(Count(Load32(Scratch(0x210))), 1);
}

// A load that runs while the last unload of the module is under way (its
// detach entry point running) finds it gone and loads it anew; the new
// instance keeps the image pages it shares with the old one when that goes.
TEST_F(ModuleExports, ALoadRacingTheLastUnloadLoadsTheModuleAnew) {
  constexpr uint32_t kBase = 0x82200000u;
  std::atomic<int> attaches{0};
  std::atomic<int> detaches{0};
  std::atomic<uint32_t> waited{1};
  std::atomic<uint32_t> reload_status{1};
  const uint32_t name = PutString(0x100, "racer.dll");
  const uint32_t entry = Bind(1, [&](PPCContext& ctx) {
    // The reload runs this same entry point on the loader thread. It returns at once for an
    // attach, so the nested load starts no further threads.
    if (ctx.r4.u32 == 1) {
      ++attaches;
      return;
    }
    ++detaches;
    // Runs while the unload is waiting for this detach call to return, which places the new load
    // exactly in the middle of the last unload.
    waited = StartAndAwait(2, [&](PPCContext& loader) { reload_status = GuestLoad(loader, name, Scratch(0x210)); });
  });
  Write("racer.dll", BuildXex(kBase, 0, {}, {}, 0, entry));
  uint32_t status = 1;
  OnGuestThread([&](PPCContext& ctx) { status = GuestLoad(ctx, name, Scratch(0x200)); });
  ASSERT_EQ(status, 0u);
  const uint32_t first = Load32(Scratch(0x200));
  ASSERT_EQ(attaches.load(), 1);

  // The unload takes the count from 1 to 0, runs the detach and lets go of the old instance only
  // after the new one is in place.
  OnGuestThread([&](PPCContext& ctx) { status = GuestUnload(ctx, first); });
  AwaitStarted();
  EXPECT_EQ(status, 0u);
  EXPECT_EQ(detaches.load(), 1);
  EXPECT_EQ(waited.load(), vantor::system::X_STATUS_SUCCESS) << "the load was held up by the unload";
  EXPECT_EQ(reload_status.load(), 0u);
  // One attach from the first load and one from the reload. Had the reload merely raised the count
  // of the dying module, this would still be 1.
  EXPECT_EQ(attaches.load(), 2) << "loaded anew";
  const uint32_t second = Load32(Scratch(0x210));
  auto module = kernel_->GetModule("racer.dll");
  ASSERT_TRUE(module);
  EXPECT_EQ(module->hmodule_ptr(), second);
  EXPECT_EQ(Count(second), 1);
  vantor::memory::BaseHeap* heap = memory_->LookupHeap(kBase);
  ASSERT_NE(heap, nullptr);
  // Both instances use the same base, so an unload that freed the range without regard to the new
  // one would leave it uncommitted. The end address is inclusive: kBase + 0xFFFF is the last byte
  // of the 0x10000-byte image.
  EXPECT_EQ(heap->QueryCommittedRangeAccess(kBase, kBase + 0xFFFF),
            vantor::memory::kRangeAccessRead | vantor::memory::kRangeAccessWrite)
      << "the old instance released the new one's pages";
}

TEST_F(ModuleExports, ProcedureAddressStatuses) {
  uint32_t library = 0;
  ASSERT_EQ(Load("brevo.dll", &library), 0u);
  const uint32_t out = Scratch(0x10);
  const uint32_t by_name = PutString(0x100, "BrevoRegister");
  const uint32_t unknown_name = PutString(0x200, "NoSuchExport");
  const uint32_t title_export = PutString(0x300, "TitleExport");
  // The second argument is an ordinal up to 0xFFFF and the address of a name above that, so one
  // column serves both. A failed lookup in a valid module writes 0, while an invalid handle leaves
  // the output word alone.
  const struct {
    uint32_t handle;
    uint32_t ordinal_or_name;
    uint32_t status;
    uint32_t address;  // 0xCDCDCDCD: the word is left as it was
  } cases[] = {
      {library, 1, 0, kLibraryBase + 0x1000},
      {library, 7, 0, kLibraryBase + 0x1100},
      {library, by_name, 0, kLibraryBase + 0x1100},
      {library, 2, 0xC0000263u, 0},
      {library, 0xFFFF, 0xC0000263u, 0},  // still an ordinal
      {library, unknown_name, 0xC0000263u, 0},
      {0, 3, 0, kExecutableBase + 0x1200},  // handle 0: the executable
      {0, title_export, 0, kExecutableBase + 0x1200},
      {Scratch(0x800), 1, 0xC0000008u, 0xCDCDCDCDu},
  };
  for (const auto& c : cases) {
    Store32(out, 0xCDCDCDCDu);
    Args({c.handle, c.ordinal_or_name, out});
    // Fills the upper half of r3, so a handle must be taken from the low 32 bits and the status
    // must come back zero-extended.
    ctx_.r3.u64 |= 0xFFFFFFFF00000000ull;
    Call(__imp__XexGetProcedureAddress);
    EXPECT_EQ(ctx_.r3.u64, c.status) << std::hex << c.handle << " " << c.ordinal_or_name;
    EXPECT_EQ(Load32(out), c.address) << std::hex << c.handle << " " << c.ordinal_or_name;
  }
  // The count of exactly one also shows that the successful lookups and the other failures did not
  // log this line.
  EXPECT_EQ(sink_->Count("ERROR: XexGetProcedureAddress ordinal 65535 (0xFFFF) in 'brevo.dll' not found!"), 1u);
  EXPECT_EQ(sink_->Count("ERROR: XexGetProcedureAddress export 'NoSuchExport' in 'brevo.dll' not found!"), 1u);

  // 0x10000 is a name address, not an ordinal: nothing is mapped there.
  Args({library, 0x10000, out});
  Call(__imp__XexGetProcedureAddress);
  EXPECT_EQ(ctx_.r3.u64, 0xC0000263u);
  EXPECT_EQ(sink_->Count("export '' in 'brevo.dll' not found"), 1u);

  // Ordinal 1 was found in the table above, so the error here comes from the null output address.
  Args({library, 1, 0});
  Call(__imp__XexGetProcedureAddress);
  EXPECT_EQ(ctx_.r3.u64, 0xC0000263u) << "no place for the address";
}

TEST_F(ModuleExports, SectionsPrivilegesTerminateNotificationsAndHeaders) {
  uint32_t library = 0;
  ASSERT_EQ(Load("brevo.dll", &library), 0u);
  const uint32_t data = Scratch(0x10);
  const uint32_t size = Scratch(0x14);
  Args({library, PutString(0x100, ".rdata"), data, size});
  Call(__imp__XexGetModuleSection);
  EXPECT_EQ(ctx_.r3.u64, 0u);
  EXPECT_EQ(Load32(data), kLibraryBase + 0x2000);
  EXPECT_EQ(Load32(size), 0x300u);
  // Marks the address word again, since the successful call before left a real address in it. The
  // check below then shows that a missing section writes nothing there.
  Store32(data, 0xCDCDCDCDu);
  Args({library, PutString(0x100, ".none"), data, size});
  Call(__imp__XexGetModuleSection);
  EXPECT_GE(ctx_.r3.u64, 0x40000000u);
  EXPECT_EQ(Load32(data), 0xCDCDCDCDu);
  Args({Scratch(0x800), PutString(0x100, ".rdata"), data, size});
  Call(__imp__XexGetModuleSection);
  EXPECT_EQ(ctx_.r3.u64, 0xC0000008u);

  // Flags 0x12: bits 1 and 4.
  for (const auto& [privilege, expected] : {std::pair{1u, 1u}, {4u, 1u}, {33u, 1u}, {0u, 0u}, {2u, 0u}, {36u, 1u}}) {
    // Only the low five bits of the number pick the flag: 33 is 32 + 1 and reads bit 1, 36 is 32 +
    // 4 and reads bit 4. Bits 0 and 2 are clear in 0x12.
    Args({privilege});
    Call(__imp__XexCheckExecutablePrivilege);
    EXPECT_EQ(ctx_.r3.u64, expected) << privilege;
  }
  // Takes the executable away, so privilege 1, which was granted in the loop above, must now be
  // answered with 0.
  kernel_->SetExecutableModule({});
  Args({1});
  Call(__imp__XexCheckExecutablePrivilege);
  EXPECT_EQ(ctx_.r3.u64, 0u) << "no executable";

  Args({PutString(0x100, "game:\\default.xex")});
  Call(__imp__XexLoadImageHeaders);
  EXPECT_EQ(ctx_.r3.u64, 0xC0000002u);
  Args({0});
  // A null name gives the same status as a real path, so the answer does not depend on the
  // argument.
  Call(__imp__XexLoadImageHeaders);
  EXPECT_EQ(ctx_.r3.u64, 0xC0000002u);

  // A registration is read, never written; a null record is ignored.
  const uint32_t record = Scratch(0x400);
  Store32(record, 0x82001230u);
  Store32(record + 4, 9);
  Args({record, 1});
  Call(__imp__ExRegisterTitleTerminateNotification);
  EXPECT_EQ(ctx_.r3.u64, record) << "no result";
  Args({record, 0});
  Call(__imp__ExRegisterTitleTerminateNotification);
  EXPECT_EQ(Load32(record), 0x82001230u);
  EXPECT_EQ(Load32(record + 4), 9u);
  // Nothing is checked afterwards: the step passes if the call returns without touching memory
  // through the null record.
  Args({0, 1});
  Call(__imp__ExRegisterTitleTerminateNotification);
}

}  // namespace
