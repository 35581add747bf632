// The register record of one guest thread and the shape of a translated function.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace vantor::memory {
class Memory;
}

// One 64-bit guest register, readable in every width (little-endian host: the
// narrow members are the low bits).
union PPCRegister {
  int8_t s8;
  uint8_t u8;
  int16_t s16;
  uint16_t u16;
  int32_t s32;
  uint32_t u32;
  int64_t s64;
  uint64_t u64;
  float f32;
  double f64;
};
static_assert(sizeof(PPCRegister) == 8);

// One 128-bit vector register.
union alignas(16) PPCVRegister {
  uint8_t u8[16];
  int8_t s8[16];
  uint16_t u16[8];
  int16_t s16[8];
  uint32_t u32[4];
  int32_t s32[4];
  uint64_t u64[2];
  float f32[4];
  double f64[2];
};
static_assert(sizeof(PPCVRegister) == 16);

// Integer registers come first with r3 leading (the register every call returns
// in), then LR, CTR and the status words, the pending indirect-call target, the
// floating-point registers and the 128 vector registers.
struct alignas(16) PPCContext {
  PPCRegister r3;
  PPCRegister r0;
  PPCRegister r1;
  PPCRegister r2;
  PPCRegister r4;
  PPCRegister r5;
  PPCRegister r6;
  PPCRegister r7;
  PPCRegister r8;
  PPCRegister r9;
  PPCRegister r10;
  PPCRegister r11;
  PPCRegister r12;
  PPCRegister r13;
  PPCRegister r14;
  PPCRegister r15;
  PPCRegister r16;
  PPCRegister r17;
  PPCRegister r18;
  PPCRegister r19;
  PPCRegister r20;
  PPCRegister r21;
  PPCRegister r22;
  PPCRegister r23;
  PPCRegister r24;
  PPCRegister r25;
  PPCRegister r26;
  PPCRegister r27;
  PPCRegister r28;
  PPCRegister r29;
  PPCRegister r30;
  PPCRegister r31;
  uint64_t lr;
  PPCRegister ctr;
  uint32_t cr;     // condition register, eight 4-bit fields, cr0 in the top bits
  uint32_t xer;    // fixed-point exception register (SO, OV, CA in the top bits)
  uint32_t fpscr;  // floating-point status and control
  uint32_t vscr;   // vector status and control
  uint32_t pending_target;  // guest target of an indirect call being resolved
  uint32_t thread_id;       // guest thread id of the owner, 0 on host threads
  uint64_t msr;
  uint64_t reserved_address;  // lwarx/ldarx reservation
  uint64_t reserved_value;
  PPCRegister f0;
  PPCRegister f1;
  PPCRegister f2;
  PPCRegister f3;
  PPCRegister f4;
  PPCRegister f5;
  PPCRegister f6;
  PPCRegister f7;
  PPCRegister f8;
  PPCRegister f9;
  PPCRegister f10;
  PPCRegister f11;
  PPCRegister f12;
  PPCRegister f13;
  PPCRegister f14;
  PPCRegister f15;
  PPCRegister f16;
  PPCRegister f17;
  PPCRegister f18;
  PPCRegister f19;
  PPCRegister f20;
  PPCRegister f21;
  PPCRegister f22;
  PPCRegister f23;
  PPCRegister f24;
  PPCRegister f25;
  PPCRegister f26;
  PPCRegister f27;
  PPCRegister f28;
  PPCRegister f29;
  PPCRegister f30;
  PPCRegister f31;
  PPCVRegister v[128];
  uint8_t reserved[16];
};
static_assert(std::is_trivially_copyable_v<PPCContext>);
static_assert(std::is_standard_layout_v<PPCContext>);
static_assert(offsetof(PPCContext, r3) == 0);
static_assert(sizeof(PPCContext) >= 2640);

// Every translated function and every host function bound to a guest address.
using PPCFunc = void(PPCContext& ctx, uint8_t* base);

// One entry of a module's function table; a zero pair ends the table.
struct PPCFuncMapping {
  uint32_t guest;
  PPCFunc* host;
};

namespace vantor {
using ::PPCContext;
using ::PPCFunc;
using ::PPCFuncMapping;
using ::PPCRegister;
using ::PPCVRegister;
}  // namespace vantor

// Declares and defines translated functions in the shape the recompiler emits.
#define PPC_FUNC(name) extern "C" void name(PPCContext& ctx, uint8_t* base)
#define PPC_FUNC_IMPL(name) extern "C" void name(PPCContext& ctx, uint8_t* base)
#define PPC_EXTERN_FUNC(name) extern "C" void name(PPCContext& ctx, uint8_t* base)
#define PPC_EXTERN_IMPORT(name) extern "C" void name(PPCContext& ctx, uint8_t* base)
