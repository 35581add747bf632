#include "title_routines.h"

#include <cstring>

#include "intro_skip/intro_skip.h"

namespace quenmark::testing {

TitleRoutines& Routines() {
  static TitleRoutines routines;
  return routines;
}

std::vector<uint8_t>& GuestMemory() {
  static std::vector<uint8_t> memory(0x10000, 0);
  return memory;
}

uint32_t OpenThroughHook(const std::string& name) {
  std::vector<uint8_t>& memory = GuestMemory();
  std::fill(memory.begin(), memory.end(), 0);
  std::memcpy(memory.data() + kNameAddress, name.data(), name.size());
  Routines() = {};
  PPCContext ctx{};
  ctx.r3.u64 = kNameAddress;
  sub_822DCA80(ctx, memory.data());
  return static_cast<uint32_t>(ctx.r3.u64);
}

}  // namespace quenmark::testing

PPC_FUNC_IMPL(__imp__sub_822DCA80) {
  (void)base;
  ++quenmark::testing::Routines().opens;
  quenmark::testing::Routines().last_error = 0;
  ctx.r3.u64 = 0x1234;
}

PPC_FUNC_IMPL(sub_8217F570) {
  (void)base;
  quenmark::testing::Routines().statuses.push_back(ctx.r3.u32);
  quenmark::testing::Routines().last_error = 183;
}

PPC_FUNC_IMPL(__imp__sub_8217F550) {
  (void)base;
  quenmark::testing::Routines().last_error = ctx.r3.u32;
}
