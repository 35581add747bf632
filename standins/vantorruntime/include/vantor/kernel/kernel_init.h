// Start-up pieces of the guest kernel that the application frame calls.
#pragma once

#include <cstdint>

namespace vantor {
class Runtime;
}
namespace vantor::memory {
class Memory;
}
namespace vantor::system {
class KernelState;
}

namespace vantor::kernel {

// The default kernel initialiser of the runtime set-up record: names the
// kernel's process type and the title's TLS slots from the executable (when
// one is loaded). Safe to call more than once.
void InitializeKernel(Runtime* runtime, system::KernelState* kernel_state);

}  // namespace vantor::kernel

namespace vantor::kernel::crt {

// Sets up the guest C-runtime heap: size_mb MiB reserved and committed in the
// 64 KiB-page heap. False when the size is not positive or the memory cannot
// be had. The heap's base and size are answered by HeapBase/HeapSize.
bool InitHeap(int32_t size_mb, memory::Memory* memory);
uint32_t HeapBase();
uint32_t HeapSize();

}  // namespace vantor::kernel::crt
