// Arbitrary element entries and microcode through the vertex fetch matching,
// without a declaration: a layout is usable or refused, never inconsistent.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "gpu/shaders/vertex_layout.h"
#include "vantor/byte_order.h"
#include "vantor/memory.h"
#include "vantor/thread_state.h"

namespace {

struct Guest {
  vantor::memory::Memory memory;
  std::uint32_t object = 0, device = 0;
  std::unique_ptr<vantor::runtime::ThreadState> thread;
  Guest() {
    if (!memory.Initialize()) std::abort();
    object = memory.SystemHeapAlloc(0x2000, 4096);
    device = memory.SystemHeapAlloc(24576, 128);
    thread = std::make_unique<vantor::runtime::ThreadState>(&memory, 1);
    vantor::runtime::ThreadState::Bind(thread.get());
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Guest guest;
  if (size < 8) return 0;
  // The first bytes are the container's program header and entries (the
  // header offset comes from the input too); the rest are microcode words.
  const std::size_t header_bytes = std::min<std::size_t>(size, 256);
  std::uint8_t* container = guest.memory.TranslateVirtual(guest.object + 872);
  std::memset(container, 0, 0x2000 - 872);
  std::memcpy(container, data, header_bytes);
  vantor::store_and_swap<std::uint32_t>(container, 0);  // flags: the patch would be skipped anyway
  gpu::VertexShaderRecord record;
  record.object = guest.object;
  record.container = guest.object + 872;
  for (std::size_t i = header_bytes; i + 4 <= size && record.words.size() < 4096; i += 4) {
    std::uint32_t word;
    std::memcpy(&word, data + i, 4);
    record.words.push_back(word);
  }
  PPCContext scratch{};
  gpu::ShaderPackageEntry* identified = nullptr;
  std::uint32_t candidates = 0, differing = 0;
  const auto layout = gpu::BuildVertexLayout(scratch, guest.memory.virtual_membase(), guest.device, nullptr, record,
                                             true, identified, candidates, differing);
  if (layout == nullptr || layout->elements.size() != layout->fetches.size() ||
      layout->legacy_elements.size() != layout->elements.size() ||
      layout->strides.size() != layout->fetch_constants.size() || layout->elements.size() > 16 ||
      layout->ok != layout->reason.empty()) {
    std::abort();
  }
  for (const auto& element : layout->elements) {
    if (element.stream >= layout->strides.size()) std::abort();
  }
  return 0;
}
