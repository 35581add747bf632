// Unwinding of a guest thread that ends: thrown at a kernel call of the thread
// and caught where its host thread began, so translated code on the stack is
// left through normal C++ unwinding.
#pragma once

#include <cstdint>

namespace vantor::system::detail {

struct ThreadExitUnwind {
  int32_t exit_code;
};

}  // namespace vantor::system::detail
