#pragma once
// The stand-in title's image in a test's guest memory: mapped, registered with
// the test's function dispatcher and made the active one, so that translated
// routines and the title's patch routine can be called.

#include "ppc_recomp_shared.h"
#include "vantor/function_dispatcher.h"
#include "vantor/memory.h"

namespace gpu::testing {

inline bool MapStandInImage(vantor::memory::Memory& memory, vantor::runtime::FunctionDispatcher& dispatcher) {
  const vantor::PPCImageInfo& image = ppc_image_info;
  if (!memory.Initialize()) return false;
  if (!memory.LookupHeap(image.image_base)
           ->AllocFixed(image.image_base, image.image_size, 0,
                        vantor::memory::kMemoryAllocationReserve | vantor::memory::kMemoryAllocationCommit, 0))
    return false;
  if (!dispatcher.RegisterImage(image)) return false;
  vantor::runtime::FunctionDispatcher::SetActive(&dispatcher);
  return true;
}

}  // namespace gpu::testing
