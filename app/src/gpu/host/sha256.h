#pragma once
// SHA-256 (FIPS 180-4) over byte ranges, with lower-case hexadecimal output.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace gpu {

class Sha256 {
 public:
  Sha256();
  void Update(const void* data, std::size_t size);
  void Update(std::string_view text) { Update(text.data(), text.size()); }
  // Finishes the digest; the context must not be updated afterwards.
  std::array<std::uint8_t, 32> Digest();
  // Finishes the digest and returns it as 64 lower-case hexadecimal digits.
  std::string HexDigest();

 // Compresses one 64-byte block into the chaining words.
  void Transform(const std::uint8_t* block);

 private:

  std::array<std::uint32_t, 8> state_;
  std::array<std::uint8_t, 64> buffer_{};
  std::size_t buffered_ = 0;
  std::uint64_t total_bytes_ = 0;
};

// Lower-case hexadecimal text of a byte range, two digits per byte.
std::string HexText(const std::uint8_t* bytes, std::size_t size);

// The digest of a whole file read in 64 KiB blocks, as 64 lower-case hexadecimal
// digits; empty when the file cannot be opened or a read fails.
std::string Sha256File(const std::filesystem::path& path);

}  // namespace gpu
