// Procedure lookups of the executable's own exports as the kernel hooks judge
// them, on a runtime whose title exports ordinal 1: a lookup begun inside
// another, an export table entry outside the image, and an answer that leads
// to another function than the export's, stop the process; an answer through
// another address of the same function does not.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "fixtures.h"
#include "gpu/host/graphics_system.h"
#include "gpu/host/kernel_hooks.h"
#include "gpu/host/native_switch.h"
#include "gpu/host/reviewed_values.h"
#include "vantor/byte_order.h"
#include "vantor/memory.h"
#include "vantor/runtime.h"

namespace gpu::host {
namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kExport = 0x82001000u;       // ordinal 1
constexpr std::uint32_t kSameFunction = 0x82001010u;  // another address bound to the export's function
constexpr std::uint32_t kOtherFunction = 0x82001020u;
constexpr std::uint32_t kPastTheImage = 0x82010000u;  // the image is 0x82000000 to 0x8200FFFF

void Exported(PPCContext& ctx, std::uint8_t*) { ctx.r3.u64 = 1; }
void Other(PPCContext& ctx, std::uint8_t*) { ctx.r3.u64 = 2; }

const PPCFuncMapping kFunctions[] = {
    {kExport, Exported}, {kSameFunction, Exported}, {kOtherFunction, Other}, {0, nullptr}};

// Where the runtimes of the cases keep their roots (the cases end by stopping
// the process; the test removes it afterwards).
fs::path Folder() { return fs::temp_directory_path() / "quenmark-procedure-lookup-test"; }

// The runtime with the native renderer's graphics system and the title loaded
// as the executable; the lookups' result word lives in guest memory.
struct LookupRuntime {
  fs::path folder = Folder();
  std::unique_ptr<vantor::Runtime> runtime;
  std::uint32_t result = 0;

  explicit LookupRuntime(std::uint32_t export_address) {
    fs::create_directories(folder / "game");
    quenmark::fixtures::XexOptions options;
    options.entry_point = kExport;
    options.exports = {{1, "", export_address - options.image_base}};
    const quenmark::fixtures::Bytes xex = quenmark::fixtures::BuildXex(options);
    std::ofstream(folder / "game" / "default.xex", std::ios::binary)
        .write(reinterpret_cast<const char*>(xex.data()), static_cast<std::streamsize>(xex.size()));
    vantor::PPCImageInfo image{};
    image.code_base = 0x82001000u;
    image.code_size = 0x1000u;
    image.image_base = 0x82000000u;
    image.image_size = 0x10000u;
    image.func_mappings = kFunctions;
    vantor::RuntimeConfig config;
    config.graphics_system = CreateGraphicsSystem(Reviewed());
    runtime = std::make_unique<vantor::Runtime>(folder / "game", folder / "user", folder / "update", folder / "cache",
                                                "");
    if (runtime->Setup(image, std::move(config)) != 0 || runtime->LoadXexImage("game:\\default.xex") != 0) {
      std::_Exit(3);
    }
    result = runtime->memory()->SystemHeapAlloc(4, 4);
    SwitchNativeRendererOn();
  }

  // Begins a lookup of ordinal 1 of the executable.
  void Begin(PPCContext& ctx) const {
    ctx.r3.u64 = 0;
    ctx.r4.u64 = 1;
    ctx.r5.u64 = result;
    ctx.lr = 0x82001100u;
    KernelPreHook("__imp__XexGetProcedureAddress", ctx);
  }
  // Ends it with the kernel's answer: status 0 and the pointer.
  void End(PPCContext& ctx, std::uint32_t pointer) const {
    vantor::store_and_swap<std::uint32_t>(runtime->memory()->TranslateVirtual(result), pointer);
    ctx.r3.u64 = 0;
    KernelPostHook("__imp__XexGetProcedureAddress", ctx);
  }
};

TEST(ProcedureLookupDeathTest, NestedLookupsAndAnotherFunctionsAddressStop) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    std::uint32_t export_address;  // what the export table gives for ordinal 1
    std::uint32_t second_begin;    // 1: a second lookup begins before the first ends
    std::uint32_t pointer;
    int code;
    const char* reason;  // on standard error
  };
  const Case cases[] = {
      {"the export itself", kExport, 0, kExport, 0, ""},
      {"another address of the export's function", kExport, 0, kSameFunction, 0, ""},
      {"a lookup inside a lookup", kExport, 1, kExport, 86, "__imp__XexGetProcedureAddress"},
      {"an export the image does not hold", kPastTheImage, 0, kPastTheImage, 86, "__imp__XexGetProcedureAddress"},
      {"another function's address", kExport, 0, kOtherFunction, 88, "XexGetProcedureAddress-result-not-the-export"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
          LookupRuntime title(c.export_address);
          PPCContext ctx{};
          title.Begin(ctx);
          if (c.second_begin != 0) {
            PPCContext inner{};
            title.Begin(inner);
          }
          title.End(ctx, c.pointer);
          std::_Exit(0);
        },
        ::testing::ExitedWithCode(c.code), c.reason);
  }
  std::error_code ignored;
  fs::remove_all(Folder(), ignored);
}

}  // namespace
}  // namespace gpu::host
