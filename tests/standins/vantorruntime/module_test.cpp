/*
 * Builds small XEX modules in memory and checks them at two levels. The XexModule tests parse the
 * bytes directly, both intact and damaged. The ModuleTest cases write the same module to a
 * temporary folder, mount that folder as a device behind "game:", and let the kernel load it by
 * name. They then follow it through function binding, the loader record in guest memory, lookups
 * and unloading, which is possible only once the load count is back to 0.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "fixtures.h"
#include "kernel_test_support.h"
#include "vantor/byte_order.h"
#include "vantor/system/guest_records.h"
#include "vantor/system/xmodule.h"
#include "vantor/vfs/devices.h"
#include "vantor/vfs/virtual_file_system.h"

namespace vantor::test {
namespace {

using namespace vantor::system;
using quenmark::fixtures::BuildXex;
using quenmark::fixtures::Bytes;
using quenmark::fixtures::XexOptions;

// The module all tests here start from. Export and section addresses are offsets from image_base,
// so ordinal 1 resolves to 0x88001000. Ordinal 2 has no name and 3 to 6 are unused, which gives
// the lookups a nameless export and a gap to test.
XexOptions ModuleOptions() {
  XexOptions options;
  options.module_flags = 0x8;  // DLL
  options.image_base = 0x88000000u;
  options.image_size = 0x10000;
  options.original_name = "testmod.dll";
  options.exports = {{1, "ScriptMain", 0x1000}, {2, "", 0x1010}, {7, "Helper", 0x1020}};
  options.sections = {{".text", 0x1000, 0x1000}, {".data", 0x8000, 0x200}};
  options.image_data = {{0x8000, Bytes{1, 2, 3, 4}}};
  return options;
}

TEST(XexModule, ReadsHeadersImageSectionsAndExports) {
  // Both storage forms must unpack to the same image, so every expectation below holds for either.
  for (const bool compressed : {false, true}) {
    SCOPED_TRACE(compressed ? "basic compression" : "uncompressed");
    XexOptions options = ModuleOptions();
    options.basic_compression = compressed;
    // Unlike the exports, the entry point is given as a full guest address.
    options.entry_point = 0x88001000u;
    options.stack_size = 0x20000;
    // This header is written only on request; the loader test below leaves it out and expects it
    // not to be found.
    options.with_system_flags = true;
    options.system_flags = 0x2;
    const Bytes file = BuildXex(options);
    std::string error;
    auto xex = XexModule::Parse(file, &error);
    ASSERT_NE(xex, nullptr) << error;
    EXPECT_EQ(xex->image_base(), 0x88000000u);
    EXPECT_EQ(xex->image_size(), 0x10000u);
    EXPECT_EQ(xex->entry_point(), 0x88001000u);
    EXPECT_EQ(xex->title_id(), 0x4A3C91B2u);
    EXPECT_EQ(xex->stack_size(), 0x20000u);
    EXPECT_TRUE(xex->is_dll());
    EXPECT_EQ(xex->original_pe_name(), "testmod.dll");
    uint32_t flags = 0;
    ASSERT_TRUE(xex->GetOptHeader(XEX_HEADER_SYSTEM_FLAGS, &flags));
    EXPECT_EQ(flags, 0x2u);
    // The image is indexed by offset from its base. The bytes 1, 2, 3, 4 start at 0x8000, so
    // 0x8002 holds 3.
    EXPECT_EQ(xex->image()[0x8002], 3);
    // The explicit uint16_t selects the lookup by ordinal; the other overload takes a name. Both
    // answer 0 for an export that does not exist.
    EXPECT_EQ(xex->GetProcAddress(uint16_t{1}), 0x88001000u);
    EXPECT_EQ(xex->GetProcAddress(uint16_t{2}), 0x88001010u);
    EXPECT_EQ(xex->GetProcAddress(uint16_t{3}), 0u);
    EXPECT_EQ(xex->GetProcAddress("Helper"), 0x88001020u);
    EXPECT_EQ(xex->GetProcAddress("Missing"), 0u);
    ASSERT_EQ(xex->sections().size(), 2u);
    EXPECT_EQ(xex->sections()[1].name, ".data");
    EXPECT_EQ(xex->sections()[1].address, 0x88008000u);
  }
}

TEST(XexModule, RefusesDamagedFiles) {
  const Bytes good = BuildXex(ModuleOptions());
  // One kind of damage, applied in place to a copy of a good file.
  struct Case {
    const char* what;
    std::function<void(Bytes&)> damage;
  };
  // Most cases overwrite one big-endian header field at a fixed offset, so they depend on the
  // layout BuildXex produces. If that layout moves, offsets such as 0x204 or 0x404 must move with
  // it.
  const Case cases[] = {
      {"empty", [](Bytes& b) { b.clear(); }},
      {"bad magic", [](Bytes& b) { b[3] = '1'; }},
      {"records past the file", [](Bytes& b) { store_and_swap<uint32_t>(b.data() + 0x14, 0x10000000u); }},
      {"image offset past the file", [](Bytes& b) { store_and_swap<uint32_t>(b.data() + 8, 0x7FFFFFFFu); }},
      {"security info past the file", [](Bytes& b) { store_and_swap<uint32_t>(b.data() + 0x10, 0xFFFFFF00u); }},
      {"huge image", [](Bytes& b) { store_and_swap<uint32_t>(b.data() + 0x404, 0xF0000000u); }},
      {"truncated image", [](Bytes& b) { b.resize(b.size() - 16); }},
      {"encrypted", [](Bytes& b) { store_and_swap<uint16_t>(b.data() + 0x204, 1); }},
      {"LZX", [](Bytes& b) { store_and_swap<uint16_t>(b.data() + 0x206, 2); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new copy for each case keeps the damage from adding up, so a refusal can be put down to
    // one change.
    Bytes file = good;
    c.damage(file);
    std::string error;
    EXPECT_EQ(XexModule::Parse(file, &error), nullptr);
    EXPECT_FALSE(error.empty());
  }
}

// Adds a file system holding testmod.dll to the kernel fixture.
class ModuleTest : public KernelFixture {
 protected:
  void SetUp() override {
    KernelFixture::SetUp();
    // The process id and the test name keep tests running at the same time out of each other's
    // folder.
    folder_ = std::filesystem::temp_directory_path() /
              ("vantor_module_test_" + std::to_string(::getpid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
    Write("testmod.dll", BuildXex(ModuleOptions()));
    vfs_.RegisterDevice(std::make_unique<filesystem::HostPathDevice>("\\Device\\Cdrom0", folder_, true));
    // The device is initialized after the file is written and before the kernel is given the file
    // system.
    ASSERT_TRUE(vfs_.FindDevice("\\Device\\Cdrom0")->Initialize());
    vfs_.RegisterSymbolicLink("game:", "\\Device\\Cdrom0");
    kernel_->set_file_system(&vfs_);
  }
  void TearDown() override {
    // The kernel was handed a pointer to vfs_, so the base fixture is torn down first, while the
    // folder and its device still exist.
    KernelFixture::TearDown();
    std::filesystem::remove_all(folder_);
  }
  // Binary mode keeps the bytes unchanged, and the stream closes on return, so the file is
  // complete before anything reads it.
  void Write(const std::string& name, const Bytes& bytes) {
    std::ofstream out(folder_ / name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }

  std::filesystem::path folder_;
  filesystem::VirtualFileSystem vfs_;
};

TEST_F(ModuleTest, RegisterRecompiledModuleBindsEveryFunctionOfTheLibrary) {
  ASSERT_TRUE(kernel_->RegisterRecompiledModule("testmod.dll", "vantorruntime_test_module"));
  // Module names are compared without regard to case, so this counts as a second library for the
  // same module.
  EXPECT_FALSE(kernel_->RegisterRecompiledModule("TESTMOD.DLL", "other"));  // one library per module
  EXPECT_EQ(dispatcher_->GetFunction(0x88001000u), nullptr);  // not before the title loads it
  auto module = kernel_->LoadUserModule("testmod.dll");
  ASSERT_TRUE(module);
  for (uint32_t address : {0x88001000u, 0x88001010u, 0x88001020u}) {
    PPCFunc* function = dispatcher_->GetFunction(address);
    ASSERT_NE(function, nullptr) << std::hex << address;
    PPCContext ctx{};
    function(ctx, memory_->virtual_membase());
    // Each function leaves its own number in r3, which shows that addresses are not mixed up:
    // 0x88001020 is 0x20 past the first, so 101 + 2 = 103.
    EXPECT_EQ(ctx.r3.u64, 101u + (address - 0x88001000u) / 0x10);
  }
  // The module's data is in guest memory at its image base.
  EXPECT_EQ(Host(0x88008000u)[3], 4);
}

TEST_F(ModuleTest, MissingLibraryFailsTheLoad) {
  // Registering does not look for the library, so a wrong name shows up only at load. The failed
  // load must not leave the module listed.
  ASSERT_TRUE(kernel_->RegisterRecompiledModule("testmod.dll", "no_such_module_library"));
  EXPECT_FALSE(kernel_->LoadUserModule("testmod.dll"));
  EXPECT_FALSE(kernel_->GetModule("testmod.dll"));
}

TEST_F(ModuleTest, LoaderRecordsLookupsAndUnload) {
  // The file on disk is named testmod.dll, so the path lookup ignores case, while the module keeps
  // the spelling it was asked for.
  auto module = kernel_->LoadUserModule("game:\\TestMod.dll");
  ASSERT_TRUE(module);
  EXPECT_EQ(module->ModuleName(), "TestMod.dll");
  EXPECT_EQ(kernel_->GetModule("testmod.dll", true).get(), module.get());
  // Only the last part of a path counts when looking for a loaded module; this folder does not
  // exist.
  EXPECT_EQ(kernel_->GetModule("d:\\x\\TESTMOD.DLL").get(), module.get());
  EXPECT_FALSE(kernel_->GetModule("other.dll"));
  EXPECT_EQ(kernel_->LoadUserModule("testmod.dll").get(), module.get());  // loaded once

  // The guest address of the loader record, whose fields are big-endian.
  const uint32_t record = module->hmodule_ptr();
  ASSERT_NE(record, 0u);
  EXPECT_EQ(load_and_swap<uint32_t>(Host(record + guest::loader::kImageBase)), 0x88000000u);
  EXPECT_EQ(module->load_count(), 0u);
  // The count lives in the guest record, so a change made through the module is visible there at
  // once.
  module->set_load_count(2);
  EXPECT_EQ(load_and_swap<uint16_t>(Host(record + guest::loader::kLoadCount)), 2u);
  // The way back from a record to its module needs the record's exact start; four bytes further in
  // finds nothing.
  EXPECT_EQ(XModule::GetFromHModule(kernel_.get(), Host(record)).get(), module.get());
  EXPECT_FALSE(XModule::GetFromHModule(kernel_.get(), Host(record + 4)));

  EXPECT_EQ(module->LookupExportByOrdinal(1, 0x82000010u), 0x88001000u);
  EXPECT_EQ(module->LookupExportByName("Helper"), 0x88001020u);
  uint32_t data = 0, size = 0;
  EXPECT_EQ(module->LookupSection(".data", &data, &size), X_STATUS_SUCCESS);
  EXPECT_EQ(data, 0x88008000u);
  EXPECT_EQ(size, 0x200u);
  EXPECT_EQ(module->LookupSection(".nope", &data, &size), X_STATUS_NOT_FOUND);
  uint32_t value = 0;
  EXPECT_EQ(module->GetOptHeader(XEX_HEADER_SYSTEM_FLAGS, &value), X_STATUS_NOT_FOUND);
  // For this key the value is the guest address of the header data, whereas the system flags key
  // gives the flags themselves.
  ASSERT_EQ(module->GetOptHeader(XEX_HEADER_EXECUTION_INFO, &value), X_STATUS_SUCCESS);
  EXPECT_EQ(load_and_swap<uint32_t>(Host(value + 0x0C)), 0x4A3C91B2u);  // the header copy in guest memory

  EXPECT_FALSE(kernel_->UnloadUserModule(module)) << "a module with a load count stays";
  EXPECT_TRUE(kernel_->GetModule("testmod.dll"));
  module->set_load_count(0);
  EXPECT_TRUE(kernel_->UnloadUserModule(module));
  EXPECT_FALSE(kernel_->GetModule("testmod.dll"));
  // The module object is still held here, but the kernel no longer lists it, so a second unload is
  // refused.
  EXPECT_FALSE(kernel_->UnloadUserModule(module)) << "unloaded once";
  EXPECT_FALSE(kernel_->LoadUserModule("absent.dll"));
}

}  // namespace
}  // namespace vantor::test
