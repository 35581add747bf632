// Binding of guest function addresses to host functions, and indirect calls.
#pragma once

#include <cstdint>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "vantor/image_info.h"
#include "vantor/ppc_context.h"

namespace vantor::memory {
class Memory;
}

namespace vantor::runtime {

// What a module library's registration export binds its functions through: the
// first virtual operation takes one guest address and its host function.
class FunctionRegistrar {
 public:
  virtual void RegisterFunction(uint32_t guest_address, PPCFunc* host_function) = 0;
  virtual ~FunctionRegistrar() = default;
};

class FunctionDispatcher : public FunctionRegistrar {
 public:
  explicit FunctionDispatcher(memory::Memory* memory);
  ~FunctionDispatcher() override;

  // Binds one guest address; a later binding of the same address replaces it.
  void RegisterFunction(uint32_t guest_address, PPCFunc* host_function) override;
  void SetFunction(uint32_t guest_address, PPCFunc* host_function) {
    RegisterFunction(guest_address, host_function);
  }
  // Binds every entry of the module's table and places its indirect-call table
  // in guest memory right after the image (committing the pages it needs). False
  // when the table cannot be placed or an entry lies outside the image.
  bool RegisterImage(const PPCImageInfo& image);

  // The host function bound at a guest address, or null.
  PPCFunc* GetFunction(uint32_t guest_address) const;

  memory::Memory* memory() const { return memory_; }

  // The dispatcher ResolveIndirectFunction asks (the runtime sets it up).
  static FunctionDispatcher* Active();
  static void SetActive(FunctionDispatcher* dispatcher);

 private:
  struct Image {
    uint32_t code_base;
    uint32_t span;  // code size + 0x10000
    uint32_t table_address;
  };
  void WriteSlot(uint32_t guest_address, PPCFunc* host_function);

  memory::Memory* memory_;
  mutable std::shared_mutex mutex_;
  std::unordered_map<uint32_t, PPCFunc*> functions_;
  std::vector<Image> images_;
};

// Host function for an indirect call that the module's table does not answer.
// Never null: an address without a function answers a trap that logs the target
// on the "cpu" category and ends the process.
PPCFunc* ResolveIndirectFunction(uint32_t guest_address);

// Performs an indirect call from translated code: table lookup, then
// ResolveIndirectFunction with the target stored in ctx.pending_target.
void CallIndirect(const PPCImageInfo& image, PPCContext& ctx, uint8_t* base, uint32_t target);

}  // namespace vantor::runtime
