#pragma once
// SHA-256 (FIPS 180-4) over byte ranges and files, with lower-case hexadecimal
// output. The one digest helper of the program; OpenSSL computes it (with the
// processor's SHA instructions where it has them).

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace gpu {

using Sha256Bytes = std::array<std::uint8_t, 32>;

// A running digest. Copying it copies the bytes fed so far, so a copy can be
// finished while the original keeps accepting bytes.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256& other);
  Sha256& operator=(const Sha256& other);

  void Update(const void* data, std::size_t size);
  void Update(std::string_view text) { Update(text.data(), text.size()); }
  // Finishes the digest; the context must not be updated afterwards.
  Sha256Bytes Digest();
  // Finishes the digest and returns it as 64 lower-case hexadecimal digits.
  std::string HexDigest();

 private:
  evp_md_ctx_st* context_;
};

// The digest of a byte range, as bytes and as 64 lower-case hexadecimal digits.
Sha256Bytes Sha256Of(const void* bytes, std::size_t size);
std::string Sha256Hex(const void* bytes, std::size_t size);

// Lower-case hexadecimal text of a byte range, two digits per byte.
std::string HexText(const std::uint8_t* bytes, std::size_t size);

// The digest of a whole file read in 64 KiB blocks, as 64 lower-case hexadecimal
// digits; empty when the file cannot be opened or a read fails.
std::string Sha256File(const std::filesystem::path& path);

}  // namespace gpu
