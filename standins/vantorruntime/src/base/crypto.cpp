/*
 * Computes SHA-1 digests and decrypts AES-128 data with libcrypto. Both decryption entry points go
 * through Decrypt and differ in cipher mode and in how they prepare the buffer. A libcrypto
 * failure surfaces as std::runtime_error, with contexts released by their unique_ptr deleters.
 */
#include "base/crypto.h"

#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <stdexcept>

namespace vantor::crypto {

namespace {

struct DigestContextFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};

// Works in place, and length must be a multiple of 16: a partial block would be held back by
// libcrypto, making written differ from part and throwing.
void Decrypt(const EVP_CIPHER* cipher, const uint8_t* key, uint8_t* data, size_t length) {
  std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree> context(EVP_CIPHER_CTX_new());
  const uint8_t iv[16] = {};
  int written = 0;
  // With padding off, each update returns all its whole blocks at once, so no final call is
  // needed.
  if (!context || EVP_DecryptInit_ex(context.get(), cipher, nullptr, key, iv) != 1 ||
      EVP_CIPHER_CTX_set_padding(context.get(), 0) != 1) {
    throw std::runtime_error("libcrypto cannot start AES");
  }
  // In steps, so that lengths above what an int holds are fine.
  constexpr size_t kStep = size_t{1} << 30;
  // The step is a multiple of 16, so pieces end on block boundaries, and the shared context
  // carries CBC chaining across them.
  for (size_t offset = 0; offset < length; offset += kStep) {
    const int part = static_cast<int>(std::min(kStep, length - offset));
    if (EVP_DecryptUpdate(context.get(), data + offset, &written, data + offset, part) != 1 || written != part) {
      throw std::runtime_error("AES decryption failed");
    }
  }
}

}  // namespace

Sha1Digest Sha1(std::initializer_list<std::span<const uint8_t>> parts) {
  std::unique_ptr<EVP_MD_CTX, DigestContextFree> context(EVP_MD_CTX_new());
  Sha1Digest digest{};
  unsigned int length = 0;
  bool ok = context && EVP_DigestInit_ex(context.get(), EVP_sha1(), nullptr) == 1;
  // After the first failure, ok skips the remaining steps, and the single check below throws.
  for (std::span<const uint8_t> part : parts) ok = ok && EVP_DigestUpdate(context.get(), part.data(), part.size()) == 1;
  ok = ok && EVP_DigestFinal_ex(context.get(), digest.data(), &length) == 1 && length == digest.size();
  if (!ok) throw std::runtime_error("SHA-1 failed");
  return digest;
}

bool Sha1Matches(std::initializer_list<std::span<const uint8_t>> parts, const uint8_t* expected) {
  const Sha1Digest digest = Sha1(parts);
  return std::memcmp(digest.data(), expected, digest.size()) == 0;
}

AesKey DecryptKey(const AesKey& master_key, const uint8_t* encrypted_key) {
  AesKey key;
  std::memcpy(key.data(), encrypted_key, key.size());
  Decrypt(EVP_aes_128_ecb(), master_key.data(), key.data(), key.size());
  return key;
}

void DecryptCbc(const AesKey& key, std::span<uint8_t> data) {
  // Rounds down to whole blocks: 40 bytes decrypt 32, and fewer than 16 decrypt none.
  Decrypt(EVP_aes_128_cbc(), key.data(), data.data(), data.size() & ~size_t{15});
}

}  // namespace vantor::crypto
