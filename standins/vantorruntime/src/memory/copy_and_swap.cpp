// Byte-swapping copies between host and guest buffers. They carry every
// texture, vertex and constant upload, so on x86-64 they reverse the bytes of
// each element with SSSE3 or AVX2 byte shuffles, 16 or 32 bytes at a time,
// chosen once by what the CPU has; the plain loops serve other CPUs and the
// tails.
#include <cstring>

#include "vantor/memory.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
// With this set to 1 the SSSE3 and AVX2 copies are compiled in, whatever instruction set the rest
// of the build targets; whether they run is settled by DetectPath at run time.
#define VANTOR_SWAP_SHUFFLES 1
#else
#define VANTOR_SWAP_SHUFFLES 0
#endif

namespace vantor::memory {

namespace {

// Both pointers must be aligned for T, because elements are read and written through typed
// pointers. The count is in elements, not bytes, and 0 copies nothing. An element is read before
// its slot is written, so source and destination may be the same buffer.
template <typename T>
void CopyAndSwapAligned(void* destination, const void* source, size_t count) {
  auto* out = static_cast<T*>(destination);
  const auto* in = static_cast<const T*>(source);
  for (size_t i = 0; i < count; ++i) {
    out[i] = byte_swap(in[i]);
  }
}

// Works at any byte address by moving each element through a local with memcpy, which avoids a
// misaligned typed access. The shuffle copies hand their tails to it.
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

#if VANTOR_SWAP_SHUFFLES

// The shuffle that reverses each element of width W in 16 bytes.
template <size_t W>
__attribute__((target("ssse3"))) __m128i ReverseMask() {
  alignas(16) uint8_t mask[16];
  // j / W * W is the start of the element that holds byte j, and W - 1 - j % W is the mirrored
  // place inside it. For W = 4, byte 5 takes index 4 + (3 - 1) = 6, and the mask begins 3, 2, 1,
  // 0, 7, 6, 5, 4.
  for (size_t j = 0; j < 16; ++j) mask[j] = static_cast<uint8_t>(j / W * W + (W - 1 - j % W));
  return _mm_load_si128(reinterpret_cast<const __m128i*>(mask));
}

// The target attribute lets this one function use SSSE3 in a build for older CPUs, so it may be
// called only where the CPU has those instructions.
template <typename T>
__attribute__((target("ssse3"))) void CopyAndSwapSsse3(void* destination, const void* source, size_t count) {
  auto* out = static_cast<uint8_t*>(destination);
  const auto* in = static_cast<const uint8_t*>(source);
  const size_t bytes = count * sizeof(T);
  const __m128i mask = ReverseMask<sizeof(T)>();
  size_t i = 0;
  // All four loads come before the stores, so copying a buffer onto itself works here too. For 23
  // elements of 4 bytes, 92 bytes in all, this loop takes 64, the next one 16, and the last 12 go
  // to the plain loop as 3 elements.
  for (; i + 64 <= bytes; i += 64) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i + 16));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i + 32));
    const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i + 48));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_shuffle_epi8(a, mask));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i + 16), _mm_shuffle_epi8(b, mask));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i + 32), _mm_shuffle_epi8(c, mask));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i + 48), _mm_shuffle_epi8(d, mask));
  }
  for (; i + 16 <= bytes; i += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_shuffle_epi8(a, mask));
  }
  // Fewer than 16 bytes remain, and they are whole elements because 2, 4 and 8 all divide 16.
  CopyAndSwapUnaligned<T>(out + i, in + i, (bytes - i) / sizeof(T));
}

template <typename T>
__attribute__((target("avx2"))) void CopyAndSwapAvx2(void* destination, const void* source, size_t count) {
  auto* out = static_cast<uint8_t*>(destination);
  const auto* in = static_cast<const uint8_t*>(source);
  const size_t bytes = count * sizeof(T);
  // The shuffle works within each 16-byte half; both halves take the same mask.
  const __m128i half = ReverseMask<sizeof(T)>();
  const __m256i mask = _mm256_broadcastsi128_si256(half);
  size_t i = 0;
  // For 61 elements of 4 bytes, 244 in all, this loop takes 128 bytes, the 32-byte loop 96 more,
  // the single 16-byte step another 16, and the plain loop the last 4.
  for (; i + 128 <= bytes; i += 128) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i + 32));
    const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i + 64));
    const __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i + 96));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), _mm256_shuffle_epi8(a, mask));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i + 32), _mm256_shuffle_epi8(b, mask));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i + 64), _mm256_shuffle_epi8(c, mask));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i + 96), _mm256_shuffle_epi8(d, mask));
  }
  for (; i + 32 <= bytes; i += 32) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), _mm256_shuffle_epi8(a, mask));
  }
  // The loop above leaves less than 32 bytes, so at most one 16-byte block fits and no loop is
  // needed.
  if (i + 16 <= bytes) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_shuffle_epi8(a, half));
    i += 16;
  }
  CopyAndSwapUnaligned<T>(out + i, in + i, (bytes - i) / sizeof(T));
}

#endif  // VANTOR_SWAP_SHUFFLES

using CopyFunction = void (*)(void*, const void*, size_t);

// The copies of one path, by width: 16, 32 and 64 bits, aligned then unaligned.
struct PathCopies {
  // The order of the entries must match WidthIndex and the fixed indices 0, 1 and 2 in the public
  // copies below.
  CopyFunction aligned[3];
  CopyFunction unaligned[3];
};

constexpr PathCopies kPlainCopies = {
    {CopyAndSwapAligned<uint16_t>, CopyAndSwapAligned<uint32_t>, CopyAndSwapAligned<uint64_t>},
    {CopyAndSwapUnaligned<uint16_t>, CopyAndSwapUnaligned<uint32_t>, CopyAndSwapUnaligned<uint64_t>}};
#if VANTOR_SWAP_SHUFFLES
// The same functions fill both rows, since their unaligned loads and stores accept any address.
constexpr PathCopies kSsse3Copies = {
    {CopyAndSwapSsse3<uint16_t>, CopyAndSwapSsse3<uint32_t>, CopyAndSwapSsse3<uint64_t>},
    {CopyAndSwapSsse3<uint16_t>, CopyAndSwapSsse3<uint32_t>, CopyAndSwapSsse3<uint64_t>}};
constexpr PathCopies kAvx2Copies = {
    {CopyAndSwapAvx2<uint16_t>, CopyAndSwapAvx2<uint32_t>, CopyAndSwapAvx2<uint64_t>},
    {CopyAndSwapAvx2<uint16_t>, CopyAndSwapAvx2<uint32_t>, CopyAndSwapAvx2<uint64_t>}};
#endif

// Picks a table without asking whether the CPU can run it. The tables are constants at namespace
// scope, so the returned reference stays valid.
const PathCopies& CopiesOf(CopyAndSwapPath path) {
#if VANTOR_SWAP_SHUFFLES
  if (path == CopyAndSwapPath::kAvx2) return kAvx2Copies;
  if (path == CopyAndSwapPath::kSsse3) return kSsse3Copies;
#endif
  (void)path;
  return kPlainCopies;
}

CopyAndSwapPath DetectPath() {
#if VANTOR_SWAP_SHUFFLES
  __builtin_cpu_init();
  // The widest path is asked for first; a CPU with AVX2 would pass the SSSE3 test as well and end
  // up on the slower copies.
  if (__builtin_cpu_supports("avx2")) return CopyAndSwapPath::kAvx2;
  if (__builtin_cpu_supports("ssse3")) return CopyAndSwapPath::kSsse3;
#endif
  return CopyAndSwapPath::kPlain;
}

const PathCopies& Selected() {
  // The lookup happens on the first copy and the static keeps its result, so later calls skip the
  // path comparison.
  static const PathCopies& copies = CopiesOf(SelectedCopyAndSwapPath());
  return copies;
}

// The width is in bytes and should be 2, 4 or 8; every other value lands on the 64-bit entry.
size_t WidthIndex(size_t width) { return width == 2 ? 0 : width == 4 ? 1 : 2; }

}  // namespace

CopyAndSwapPath SelectedCopyAndSwapPath() {
  static const CopyAndSwapPath path = DetectPath();
  return path;
}

bool CopyAndSwapPathAvailable(CopyAndSwapPath path) {
  // Reads the detected path as an upper limit: a CPU with AVX2 can run all three, one with SSSE3
  // all but AVX2, and the rest only the plain loops.
  switch (SelectedCopyAndSwapPath()) {
    case CopyAndSwapPath::kAvx2:
      return true;
    case CopyAndSwapPath::kSsse3:
      return path != CopyAndSwapPath::kAvx2;
    case CopyAndSwapPath::kPlain:
      return path == CopyAndSwapPath::kPlain;
  }
  return false;
}

// Runs a chosen path instead of the detected one. The caller must first have a true answer from
// CopyAndSwapPathAvailable, because a path the CPU lacks would stop on an illegal instruction. It
// uses the unaligned row, so any address will do.
void copy_and_swap_through(CopyAndSwapPath path, size_t width, void* destination, const void* source,
                           size_t count) {
  CopiesOf(path).unaligned[WidthIndex(width)](destination, source, count);
}

// Here and in the 32-bit and 64-bit versions the aligned form needs both pointers aligned to the
// element size, because the plain path relies on it.
void copy_and_swap_16_aligned(void* destination, const void* source, size_t count) {
  Selected().aligned[0](destination, source, count);
}
void copy_and_swap_16_unaligned(void* destination, const void* source, size_t count) {
  Selected().unaligned[0](destination, source, count);
}
void copy_and_swap_32_aligned(void* destination, const void* source, size_t count) {
  Selected().aligned[1](destination, source, count);
}
void copy_and_swap_32_unaligned(void* destination, const void* source, size_t count) {
  Selected().unaligned[1](destination, source, count);
}
void copy_and_swap_64_aligned(void* destination, const void* source, size_t count) {
  Selected().aligned[2](destination, source, count);
}
void copy_and_swap_64_unaligned(void* destination, const void* source, size_t count) {
  Selected().unaligned[2](destination, source, count);
}

}  // namespace vantor::memory
