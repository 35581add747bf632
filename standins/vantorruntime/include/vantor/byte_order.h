// Big-endian helpers: all guest data is big-endian, the host is little-endian.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace vantor {

namespace detail {
template <typename T, bool = std::is_enum_v<T>>
struct integral_of {
  using type = T;
};
template <typename T>
struct integral_of<T, true> {
  using type = std::underlying_type_t<T>;
};
}  // namespace detail

template <typename T>
constexpr T byte_swap(T value) noexcept {
  static_assert(std::is_trivially_copyable_v<T>);
  if constexpr (sizeof(T) == 1) {
    return value;
  } else if constexpr (std::is_integral_v<T> || std::is_enum_v<T>) {
    using U = std::make_unsigned_t<typename detail::integral_of<T>::type>;
    U u = static_cast<U>(value);
    if constexpr (sizeof(T) == 2) {
      u = static_cast<U>(__builtin_bswap16(u));
    } else if constexpr (sizeof(T) == 4) {
      u = static_cast<U>(__builtin_bswap32(u));
    } else {
      static_assert(sizeof(T) == 8);
      u = static_cast<U>(__builtin_bswap64(u));
    }
    return static_cast<T>(u);
  } else if constexpr (sizeof(T) == 4) {
    return std::bit_cast<T>(__builtin_bswap32(std::bit_cast<uint32_t>(value)));
  } else {
    static_assert(sizeof(T) == 8, "byte_swap supports 1, 2, 4 and 8 byte values");
    return std::bit_cast<T>(__builtin_bswap64(std::bit_cast<uint64_t>(value)));
  }
}

// Reads a big-endian T from any (possibly unaligned) host address.
template <typename T>
inline T load_and_swap(const void* source) noexcept {
  T value;
  std::memcpy(&value, source, sizeof(T));
  return byte_swap(value);
}

// Writes T big-endian to any (possibly unaligned) host address.
template <typename T>
inline void store_and_swap(void* destination, T value) noexcept {
  value = byte_swap(value);
  std::memcpy(destination, &value, sizeof(T));
}

// A big-endian value as it lies in guest memory; converts on every read and write.
template <typename T>
struct be {
  be() = default;
  be(T value) noexcept : raw(byte_swap(value)) {}  // NOLINT(google-explicit-constructor)
  operator T() const noexcept { return byte_swap(raw); }  // NOLINT(google-explicit-constructor)
  be& operator=(T value) noexcept {
    raw = byte_swap(value);
    return *this;
  }
  T get() const noexcept { return byte_swap(raw); }
  T raw{};
};
static_assert(sizeof(be<uint32_t>) == 4 && std::is_trivially_copyable_v<be<uint32_t>>);

}  // namespace vantor
