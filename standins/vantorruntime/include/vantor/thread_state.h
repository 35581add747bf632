// The runtime state of the calling thread: its guest memory, guest thread id
// and register record. Host threads have none.
#pragma once

#include <cstdint>
#include <memory>

#include "vantor/ppc_context.h"

namespace vantor::memory {
class Memory;
}

namespace vantor::runtime {

class ThreadState {
 public:
  // Owns a zeroed PPCContext with r1 = stack_pointer, r13 = pcr_address and its
  // thread id set.
  ThreadState(memory::Memory* memory, uint32_t thread_id, uint32_t stack_pointer = 0,
              uint32_t pcr_address = 0);
  ~ThreadState();
  ThreadState(const ThreadState&) = delete;
  ThreadState& operator=(const ThreadState&) = delete;

  // The calling thread's state, null on host threads.
  static ThreadState* Get();
  // Makes state the calling thread's state (null detaches); returns the previous one.
  static ThreadState* Bind(ThreadState* state);

  memory::Memory* memory() const { return memory_; }
  PPCContext* context() const { return context_.get(); }
  uint32_t thread_id() const { return thread_id_; }

  // Binds a state for the lifetime of the scope and restores the previous one.
  class Scope {
   public:
    explicit Scope(ThreadState* state) : previous_(Bind(state)) {}
    ~Scope() { Bind(previous_); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    ThreadState* previous_;
  };

 private:
  memory::Memory* memory_;  // first member: crash handlers read it without the class
  std::unique_ptr<PPCContext> context_;
  uint32_t thread_id_;
};

}  // namespace vantor::runtime
