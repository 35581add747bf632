// Byte-swapping copies between host and guest buffers.
#include <cstring>

#include "vantor/memory.h"

namespace vantor::memory {

namespace {

template <typename T>
void CopyAndSwapAligned(void* destination, const void* source, size_t count) {
  auto* out = static_cast<T*>(destination);
  const auto* in = static_cast<const T*>(source);
  for (size_t i = 0; i < count; ++i) {
    out[i] = byte_swap(in[i]);
  }
}

template <typename T>
void CopyAndSwapUnaligned(void* destination, const void* source, size_t count) {
  auto* out = static_cast<uint8_t*>(destination);
  const auto* in = static_cast<const uint8_t*>(source);
  for (size_t i = 0; i < count; ++i) {
    T value;
    std::memcpy(&value, in + i * sizeof(T), sizeof(T));
    value = byte_swap(value);
    std::memcpy(out + i * sizeof(T), &value, sizeof(T));
  }
}

}  // namespace

void copy_and_swap_16_aligned(void* destination, const void* source, size_t count) {
  CopyAndSwapAligned<uint16_t>(destination, source, count);
}
void copy_and_swap_16_unaligned(void* destination, const void* source, size_t count) {
  CopyAndSwapUnaligned<uint16_t>(destination, source, count);
}
void copy_and_swap_32_aligned(void* destination, const void* source, size_t count) {
  CopyAndSwapAligned<uint32_t>(destination, source, count);
}
void copy_and_swap_32_unaligned(void* destination, const void* source, size_t count) {
  CopyAndSwapUnaligned<uint32_t>(destination, source, count);
}
void copy_and_swap_64_aligned(void* destination, const void* source, size_t count) {
  CopyAndSwapAligned<uint64_t>(destination, source, count);
}
void copy_and_swap_64_unaligned(void* destination, const void* source, size_t count) {
  CopyAndSwapUnaligned<uint64_t>(destination, source, count);
}

}  // namespace vantor::memory
