// The executable's module registration with the runtime: the four guest
// modules lead to the four libraries beside the executable, and a call from the
// title into a loaded module goes through the runtime's indirect-call path.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>
#include <vantor/function_dispatcher.h>
#include <vantor/logging.h>
#include <vantor/memory.h>
#include <vantor/system/kernel_state.h>

#include "ppc_recomp_shared.h"

namespace {

class LineSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> lines;

 protected:
  void sink_it_(const spdlog::details::log_msg& message) override {
    lines.emplace_back(message.payload.data(), message.payload.size());
  }
  void flush_() override {}
};

TEST(ModuleRegistration, RegistersTheFourLibrariesAndLoadsOneOnDemand) {
  vantor::memory::Memory memory;
  ASSERT_TRUE(memory.Initialize());
  vantor::runtime::FunctionDispatcher dispatcher(&memory);
  vantor::runtime::FunctionDispatcher::SetActive(&dispatcher);
  auto sink = std::make_shared<LineSink>();
  vantor::AddSink(sink);
  {
    vantor::system::KernelState kernel(&memory, &dispatcher);
    ASSERT_NE(ppc_image_info.register_modules, nullptr);
    ppc_image_info.register_modules(&kernel);

    const std::vector<std::string> expected = {
        "Registered module library 'quenmark_brevo' for 'brevo.dll'",
        "Registered module library 'quenmark_brevo1' for 'brevo@1.dll'",
        "Registered module library 'quenmark_brevo2' for 'brevo@2.dll'",
        "Registered module library 'quenmark_brevo3' for 'brevo@3.dll'",
    };
    EXPECT_EQ(sink->lines, expected);
    // A second registration of a name is refused.
    EXPECT_FALSE(kernel.RegisterRecompiledModule("brevo@2.dll", "other"));

    // The guest image is in place when the title loads the module; then the
    // runtime binds the library found beside the executable.
    vantor::memory::BaseHeap* heap = memory.LookupHeap(0x88000000u);
    ASSERT_TRUE(heap && heap->AllocFixed(0x88000000u, 0x3D0000u, 0,
                                         vantor::memory::kMemoryAllocationReserve |
                                             vantor::memory::kMemoryAllocationCommit,
                                         vantor::memory::kMemoryProtectRead | vantor::memory::kMemoryProtectWrite));
    ASSERT_TRUE(kernel.LoadRecompiledModule("BREVO@2.DLL"));

    // The title calls the module's script routine through a pointer: outside
    // its own code range, so the runtime answers the module's function.
    PPCContext ctx{};
    ctx.r3.u64 = 5;
    vantor::runtime::CallIndirect(ppc_image_info, ctx, memory.virtual_membase(), 0x88040200u);
    EXPECT_EQ(ctx.r3.u64, 5u * 3 + 2);
    EXPECT_EQ(ctx.pending_target, 0x88040200u);
  }
  vantor::RemoveSink(sink);
  vantor::runtime::FunctionDispatcher::SetActive(nullptr);
}

}  // namespace
