// SHA-1 and AES-128 decryption through OpenSSL's libcrypto, for the readers of
// XEX2 images and STFS packages.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <vector>

namespace vantor::crypto {

using Sha1Digest = std::array<uint8_t, 20>;
using AesKey = std::array<uint8_t, 16>;

// SHA-1 of the parts one after the other.
Sha1Digest Sha1(std::initializer_list<std::span<const uint8_t>> parts);
bool Sha1Matches(std::initializer_list<std::span<const uint8_t>> parts, const uint8_t* expected);

// AES-128-ECB decryption of one 16-byte block.
AesKey DecryptKey(const AesKey& master_key, const uint8_t* encrypted_key);
// AES-128-CBC decryption with a zero IV of the whole 16-byte blocks of data in
// place; a trailing part shorter than a block is left as it is.
void DecryptCbc(const AesKey& key, std::span<uint8_t> data);

}  // namespace vantor::crypto
