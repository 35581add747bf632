// The shape every handler shares: the argument rule, zero-extended results,
// stubs that change nothing and warn once, and the by-name registry.
#include <string>
#include <vector>

#include "kernel/export_registry.h"
#include "kernel/kernel_exports.h"
#include "kernel_test_support.h"

// Checks what the export handlers have in common by running them on a register context the test
// fills in, then comparing registers and log lines with what is expected. The fixture tests place
// arguments with Args, run a handler through Call and read the result back from ctx_. The registry
// test needs no kernel: it walks the table from ExportHandlers and compares its order and its
// handler pointers with the functions themselves.
PPC_EXTERN_IMPORT(__imp__VdTurnDisplayOn);
PPC_EXTERN_IMPORT(__imp__XexShimLock);
PPC_EXTERN_IMPORT(__imp__KiApcNormalRoutineNop_);
PPC_EXTERN_IMPORT(__imp__KeSetTimer);

namespace {

using namespace vantor::kernel::xboxkrnl;
using quenmark::test::KernelTest;

class HandlerShape : public KernelTest {};

TEST_F(HandlerShape, ArgumentsComeFromRegistersAndTheGuestStack) {
  // Each value is 0x11 times its position, so a word fetched from the wrong place shows up as the
  // wrong multiple. Args puts eight in r3 to r10 and the other four at r1 + 84, 92, 100 and 108.
  Args({0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC});
  // Only the low halves of the registers count.
  ctx_.r3.u64 |= 0xFFFFFFFF00000000ull;
  ctx_.r10.u64 |= 0x1234567800000000ull;
  const ExportCall call(ctx_, base());
  for (int n = 1; n <= 12; ++n) EXPECT_EQ(call.Word(n), 0x11u * static_cast<uint32_t>(n)) << n;
  EXPECT_EQ(Load32(ctx_.r1.u32 + 84), 0x99u) << "ninth at r1 + 84";
  EXPECT_EQ(Load32(ctx_.r1.u32 + 92), 0xAAu) << "tenth at r1 + 92";

  // The call object built above is used again after the registers change, so these checks hold
  // only if it reads the context at each access instead of keeping the arguments it saw when
  // built.
  ctx_.r3.u64 = 0;
  ctx_.r4.u64 = 0x82000000u;
  ctx_.r5.u64 = 0xE0001000u;
  EXPECT_EQ(call.Pointer(1).host, nullptr);
  EXPECT_FALSE(call.Pointer(1));
  EXPECT_EQ(call.Pointer(2).host, base() + 0x82000000u);
  EXPECT_EQ(call.Pointer(2).guest, 0x82000000u);
  EXPECT_EQ(call.Pointer(3).host, base() + 0xE0001000u + 4096u) << "4096 higher at 0xE0000000 and above";
  EXPECT_EQ(call.String(1), "") << "a null string is empty";
  ctx_.r6.u64 = PutString(0, "brevo.dll");
  EXPECT_EQ(call.String(4), "brevo.dll");
}

TEST_F(HandlerShape, FailureStatusesAreZeroExtended) {
  Args({Scratch(0x800), 0, 0, 0});
  // With the upper half filled beforehand, a handler that wrote only 32 bits would leave
  // 0xFFFFFFFF there. Sign extension of 0xC0000008 would leave the same bits.
  ctx_.r3.u64 |= 0xFFFFFFFF00000000ull;
  Call(__imp__XexUnloadImage);
  EXPECT_EQ(ctx_.r3.u64, 0xC0000008u);
  EXPECT_EQ(ctx_.r3.u64 >> 32, 0u);
}

TEST_F(HandlerShape, StubsLeaveEveryRegisterAndLogOnce) {
  using Stub = std::pair<PPCFunc*, const char*>;
  for (const auto& [handler, name] : {Stub{&__imp__VdTurnDisplayOn, "__imp__VdTurnDisplayOn"},
                                      Stub{&__imp__XexShimLock, "__imp__XexShimLock"},
                                      Stub{&__imp__KiApcNormalRoutineNop_, "__imp__KiApcNormalRoutineNop_"},
                                      Stub{&__imp__KeSetTimer, "__imp__KeSetTimer"}}) {
    // Drops the lines of the handler before, so that the count of one below belongs to this
    // handler alone.
    sink_->Clear();
    PPCContext before{};
    uint64_t* gprs = &before.r3.u64;  // r3, r0, r1, r2, r4 .. r31: 32 consecutive registers
    // Every byte of a register holds its index plus one, from 0x01 up to 0x20, so no two registers
    // match and a swap or a cleared half is noticed.
    for (int i = 0; i < 32; ++i) gprs[i] = 0x0101010101010101ull * static_cast<uint64_t>(i + 1);
    before.lr = 0x82012345u;
    before.ctr.u64 = 0x8201ABCDu;
    ctx_ = before;
    Call(handler);
    EXPECT_EQ(std::memcmp(&ctx_, &before, sizeof(PPCContext)), 0) << name;
    const std::vector<quenmark::test::CaptureSink::Line> lines = sink_->Lines();
    ASSERT_EQ(lines.size(), 1u) << name;
    EXPECT_EQ(lines[0].logger, "krnl");
    EXPECT_EQ(lines[0].level, spdlog::level::warn);
    EXPECT_EQ(lines[0].text, std::string(name) + " STUB");
  }
}

TEST(ExportRegistry, GroupsInOrderVideoThreadingModules) {
  const std::vector<ExportHandlerEntry>& rows = ExportHandlers();
  auto index_of = [&](std::string_view name) {
    for (size_t i = 0; i < rows.size(); ++i) {
      if (name == rows[i].name) return static_cast<ptrdiff_t>(i);
    }
    return ptrdiff_t{-1};
  };
  // Video: 37 stubs first, then the 22 real handlers ending with the swap.
  ASSERT_EQ(rows.size(), 59u + 119u + 38u);
  EXPECT_STREQ(rows[0].name, "__imp__VdBlockUntilGUIIdle");
  EXPECT_STREQ(rows[36].name, "__imp__VdSetStudioRGBMode");
  EXPECT_STREQ(rows[37].name, "__imp__VdGetCurrentDisplayGamma");
  EXPECT_STREQ(rows[58].name, "__imp__VdSwap");
  EXPECT_EQ(rows[58].handler, &__imp__VdSwap);
  // Threading follows, led by its stubs.
  // Threading follows: 11 stubs, 70 real handlers, 37 stubs, then KfRaiseIrql.
  EXPECT_STREQ(rows[59].name, "__imp__KeInsertByKeyDeviceQueue");
  EXPECT_STREQ(rows[69].name, "__imp__KiApcNormalRoutineNop_");
  EXPECT_STREQ(rows[70].name, "__imp__ExCreateThread");
  EXPECT_EQ(rows[70].handler, &__imp__ExCreateThread);
  EXPECT_STREQ(rows[139].name, "__imp__InterlockedFlushSList");
  EXPECT_STREQ(rows[140].name, "__imp__KeAlertResumeThread");
  EXPECT_STREQ(rows[176].name, "__imp__KeTestAlertThread");
  EXPECT_STREQ(rows[177].name, "__imp__KfRaiseIrql");
  EXPECT_EQ(rows[177].handler, &__imp__KfRaiseIrql);
  // Both names of the no-op APC routine: the real handler and the stub.
  EXPECT_EQ(rows[index_of("__imp__KiApcNormalRoutineNop")].handler, &__imp__KiApcNormalRoutineNop);
  EXPECT_NE(&__imp__KiApcNormalRoutineNop, &__imp__KiApcNormalRoutineNop_);
  // Modules last: 8 real handlers, then 30 stubs.
  const size_t modules = rows.size() - 38;
  EXPECT_STREQ(rows[modules].name, "__imp__XexCheckExecutablePrivilege");
  EXPECT_STREQ(rows[modules + 5].name, "__imp__XexGetProcedureAddress");
  EXPECT_EQ(rows[modules + 5].handler, &__imp__XexGetProcedureAddress);
  EXPECT_STREQ(rows[modules + 7].name, "__imp__XexLoadImageHeaders");
  EXPECT_STREQ(rows.back().name, "__imp__LDIResetDecompression");
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_NE(rows[i].handler, nullptr) << rows[i].name;
    EXPECT_EQ(std::string_view(rows[i].name).substr(0, 7), "__imp__") << rows[i].name;
  }
  EXPECT_EQ(FindExportHandler("__imp__VdQueryVideoMode"), &__imp__VdQueryVideoMode);
  EXPECT_EQ(FindExportHandler("__imp__NoSuchExport"), nullptr);
}

}  // namespace
