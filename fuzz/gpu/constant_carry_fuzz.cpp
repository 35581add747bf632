// Arbitrary delta records through ConstantCarry::Merge: a carried whole image
// or delta and a draw's own requests; the merged whole is empty or 4096
// bytes, and a carried delta is kept whole in front of the draw's.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "gpu/d3d/constant_shadow.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint8_t shape = data[0];
  const std::size_t split = std::min<std::size_t>(data[1] * 16u, size - 2);
  const std::uint8_t* first = data + 2;
  const std::uint8_t* second = first + split;
  const std::size_t second_size = size - 2 - split;

  gpu::StorageBytes carried_whole, carried_delta(first, first + split);
  if ((shape & 1) != 0) carried_whole.assign(gpu::kConstantImageBytes, shape);
  gpu::StorageBytes whole, delta(second, second + second_size);
  if ((shape & 2) != 0) whole.assign(gpu::kConstantImageBytes, 0);
  const std::size_t carried = carried_delta.size();
  const bool draw_whole = !whole.empty();

  gpu::ConstantCarry carry;
  carry.Keep(carried_whole, carried_delta);
  carry.Merge(whole, delta);
  if (!carry.empty()) std::abort();
  if (!whole.empty() && whole.size() != gpu::kConstantImageBytes) std::abort();
  if ((shape & 1) != 0 && !draw_whole && !delta.empty()) std::abort();
  if ((shape & 3) == 0 && carried != 0 && delta.size() != carried + second_size) std::abort();
  return 0;
}
