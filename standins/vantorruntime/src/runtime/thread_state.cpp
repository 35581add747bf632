/*
 * Holds the guest register context of a thread and records, in a thread-local pointer, which state
 * the running host thread has bound.
 */
#include "vantor/thread_state.h"

#include <cstring>

namespace vantor::runtime {

namespace {
thread_local ThreadState* current_state = nullptr;
}

ThreadState::ThreadState(memory::Memory* memory, uint32_t thread_id, uint32_t stack_pointer,
                         uint32_t pcr_address)
    : memory_(memory), context_(std::make_unique<PPCContext>()), thread_id_(thread_id) {
  // Has to come before the register setup below, which it would otherwise wipe.
  std::memset(context_.get(), 0, sizeof(PPCContext));
  context_->r1.u64 = stack_pointer;
  context_->r13.u64 = pcr_address;
  context_->thread_id = thread_id;
}

ThreadState::~ThreadState() {
  if (current_state == this) {
    current_state = nullptr;
  }
}

ThreadState* ThreadState::Get() { return current_state; }

// Returns the previous binding so that a caller can restore it afterwards.
ThreadState* ThreadState::Bind(ThreadState* state) {
  ThreadState* previous = current_state;
  current_state = state;
  return previous;
}

}  // namespace vantor::runtime
