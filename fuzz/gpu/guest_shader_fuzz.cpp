// Arbitrary bytes as a guest shader object and its container: the reader, the
// sampler table and the object description must stay inside guest memory and
// keep their bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "gpu/shaders/guest_shaders.h"
#include "gpu/shaders/microcode.h"
#include "vantor/memory.h"
#include "vantor/thread_state.h"

namespace {

// One guest area serves the whole process; its 64 KiB size is repeated in the clear and the copy
// below, and the three must agree.
struct Guest {
  vantor::memory::Memory memory;
  std::uint32_t area = 0;
  std::unique_ptr<vantor::runtime::ThreadState> thread;
  Guest() {
    if (!memory.Initialize()) std::abort();
    area = memory.SystemHeapAlloc(0x10000, 4096);
    thread = std::make_unique<vantor::runtime::ThreadState>(&memory, 1);
    vantor::runtime::ThreadState::Bind(thread.get());
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Guest guest;
  if (size < 1) return 0;
  const std::uint8_t vertex = data[0] & 1;
  std::uint8_t* host = guest.memory.TranslateVirtual(guest.area);
  // Clears what a longer earlier input left, so that a result depends on the current bytes alone
  // and a crash can be replayed from its input.
  std::memset(host, 0, 0x10000);
  // The first byte has already chosen the stage, so the object starts at the second.
  std::memcpy(host, data + 1, std::min<std::size_t>(size - 1, 0x10000));
  gpu::ShaderMicrocode record;
  std::string reason;
  const bool read = gpu::ReadShaderMicrocode(guest.memory.virtual_membase(), guest.area, vertex, record, &reason);
  // Words are four bytes each: a microcode_size of 48 must come with 12 words.
  if (read && (record.words.size() * 4 != record.microcode_size || record.container_size > gpu::kContainerMost)) {
    std::abort();
  }
  if (!read && reason.empty()) std::abort();
  std::vector<gpu::ShaderSampler> samplers;
  // Runs after a refused read too, so it must cope with the record as the reader left it.
  gpu::ReadShaderSamplers(guest.memory.virtual_membase(), record, samplers);
  for (const auto& sampler : samplers) {
    if (sampler.name.size() > 64) std::abort();
  }
  const std::string text = gpu::DescribeShaderObject(guest.memory.virtual_membase(), guest.area, vertex);
  if (text.empty() || text.front() != '{') std::abort();
  return 0;
}
