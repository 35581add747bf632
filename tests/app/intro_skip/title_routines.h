// The title's routines the open hook calls, replaced by recorders, and a
// small guest memory to hold file names.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <vantor/ppc_context.h>

namespace quenmark::testing {

struct TitleRoutines {
  int opens = 0;                  // calls of the replaced open routine
  std::vector<uint32_t> statuses;  // r3 of the status-to-error routine
  uint32_t last_error = 0;         // set by the last-error setter
};
TitleRoutines& Routines();

// Guest memory of 64 KiB at guest address 0; the name lies at kNameAddress.
inline constexpr uint32_t kNameAddress = 0x100;
std::vector<uint8_t>& GuestMemory();
// Runs the hook on the name and answers r3.
uint32_t OpenThroughHook(const std::string& name);

}  // namespace quenmark::testing
