#pragma once
// The runtime's id of the calling guest thread, 0 on a thread without runtime
// thread state.

#include <cstdint>

#include "vantor/thread_state.h"

namespace gpu::host {

inline std::uint32_t CallingGuestThread() {
  const auto* state = vantor::runtime::ThreadState::Get();
  return state != nullptr ? state->thread_id() : 0;
}

}  // namespace gpu::host
