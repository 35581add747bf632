#pragma once
// SHA-256 (FIPS 180-4) over byte ranges, with lower-case hexadecimal output.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace gpu {

class Sha256 {
 public:
  Sha256();
  void Update(const void* data, std::size_t size);
  // Finishes the digest; the context must not be updated afterwards.
  std::array<std::uint8_t, 32> Digest();
  // Finishes the digest and returns it as 64 lower-case hexadecimal digits.
  std::string HexDigest();

 private:
  void Block(const std::uint8_t* block);

  std::array<std::uint32_t, 8> state_;
  std::array<std::uint8_t, 64> buffer_{};
  std::size_t buffered_ = 0;
  std::uint64_t total_bytes_ = 0;
};

// Lower-case hexadecimal text of a byte range, two digits per byte.
std::string HexText(const std::uint8_t* bytes, std::size_t size);

// The SHA-256 of a whole file, read in binary in 64 KiB blocks; an empty text
// when the file cannot be opened or a read fails.
std::string Sha256File(const std::filesystem::path& path);

}  // namespace gpu
