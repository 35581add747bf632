/*
 * Computes SHA-256 through OpenSSL's EVP interface: step by step over a context the object owns,
 * in one call over a byte range, or over a file fed block by block into such a context. A running
 * digest goes from construction through its updates to one finishing call, which ends the use of
 * that context. A failing OpenSSL call surfaces as an exception, while a file that cannot be
 * opened or read gives an empty string, so callers of the file form have to test for that.
 */
#include "digest/sha256.h"
#include "platform/bounded_read.h"

#include <openssl/evp.h>

#include <fstream>
#include <new>
#include <stdexcept>
#include <vector>

namespace gpu {
namespace {

constexpr std::size_t kFileBlock = 64 * 1024;

// OpenSSL fails these calls only when it is out of memory or its SHA-256
// provider is missing; neither leaves a digest to report.
void Check(int result, const char* operation) {
  if (result != 1) throw std::runtime_error(std::string("SHA-256: ") + operation + " failed");
}

evp_md_ctx_st* NewContext() {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  if (context == nullptr) throw std::bad_alloc();
  return context;
}

}  // namespace

Sha256::Sha256() : context_(NewContext()) {
  Check(EVP_DigestInit_ex(context_, EVP_sha256(), nullptr), "EVP_DigestInit_ex");
}

Sha256::~Sha256() { EVP_MD_CTX_free(context_); }

// Duplicates the state into a context of its own, so that two objects never free the same one.
Sha256::Sha256(const Sha256& other) : context_(NewContext()) {
  Check(EVP_MD_CTX_copy_ex(context_, other.context_), "EVP_MD_CTX_copy_ex");
}

Sha256& Sha256::operator=(const Sha256& other) {
  if (this != &other) Check(EVP_MD_CTX_copy_ex(context_, other.context_), "EVP_MD_CTX_copy_ex");
  return *this;
}

void Sha256::Update(const void* data, std::size_t size) {
  if (size == 0) return;
  Check(EVP_DigestUpdate(context_, data, size), "EVP_DigestUpdate");
}

Sha256Bytes Sha256::Digest() {
  Sha256Bytes digest{};
  unsigned int length = 0;
  Check(EVP_DigestFinal_ex(context_, digest.data(), &length), "EVP_DigestFinal_ex");
  if (length != digest.size()) throw std::runtime_error("SHA-256: unexpected digest length");
  return digest;
}

std::string Sha256::HexDigest() {
  const Sha256Bytes digest = Digest();
  return HexText(digest.data(), digest.size());
}

Sha256Bytes Sha256Of(const void* bytes, std::size_t size) {
  Sha256Bytes digest{};
  unsigned int length = 0;
  // With size 0 the caller's pointer is not passed on, so it may be null.
  Check(EVP_Digest(size == 0 ? "" : bytes, size, digest.data(), &length, EVP_sha256(), nullptr), "EVP_Digest");
  if (length != digest.size()) throw std::runtime_error("SHA-256: unexpected digest length");
  return digest;
}

std::string Sha256Hex(const void* bytes, std::size_t size) {
  const Sha256Bytes digest = Sha256Of(bytes, size);
  return HexText(digest.data(), digest.size());
}

std::string HexText(const std::uint8_t* bytes, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text(size * 2, '0');
  for (std::size_t i = 0; i < size; ++i) {
    // High four bits first: the byte 0xA5 becomes 'a', then '5'.
    text[2 * i] = kDigits[bytes[i] >> 4];
    text[2 * i + 1] = kDigits[bytes[i] & 15];
  }
  return text;
}

std::string Sha256File(const std::filesystem::path& path) {
  quenmark::platform::InputFile in(path);
  if (!in) return {};
  Sha256 context;
  std::vector<char> block(kFileBlock);
  while (in) {
    in.read(block.data(), static_cast<std::streamsize>(block.size()));
    // The last read usually ends short, so the count decides what is fed: a file of 100 KiB gives
    // 65,536 and then 36,864 bytes.
    const std::streamsize got = in.gcount();
    if (got > 0) context.Update(block.data(), static_cast<std::size_t>(got));
  }
  // The end of the file also stops the loop; bad() tells a failed read apart, and no digest of a
  // partial file is returned.
  if (in.bad()) return {};
  return context.HexDigest();
}

}  // namespace gpu
