/*
 * Hashes a file's content in blocks and returns the digest as text, so that two states of a file
 * can be compared by string equality. FingerprintFile first refuses links and anything but a
 * regular file, then streams the bytes into one hash state and formats the result.
 */
#include "data/fingerprint.h"

#include <xxhash.h>
#if defined(__x86_64__) || defined(_M_X64)
#include <xxh_x86dispatch.h>
#endif

#include <fstream>
#include <memory>
#include <stdexcept>
#include <vector>

#include "data/guards.h"
#include "platform/bounded_read.h"

namespace quenmark::data {
namespace {

constexpr std::size_t kBlockSize = 65536;

// Feeds a block through the library's fastest vector unit for this processor where it can
// choose one at run time; the hash is the same either way.
void Update(XXH3_state_t* state, const char* data, std::size_t size) {
#if defined(__x86_64__) || defined(_M_X64)
  XXH3_128bits_update_dispatch(state, data, size);
#else
  XXH3_128bits_update(state, data, size);
#endif
}

// Lets unique_ptr release the library's state on every way out, including the throws during and
// after the read loop.
struct StateDeleter {
  void operator()(XXH3_state_t* state) const { XXH3_freeState(state); }
};

}  // namespace

std::string FingerprintFile(const std::filesystem::path& path) {
  GuardPath(path);
  if (InspectPath(path) != PathType::RegularFile) {
    throw std::runtime_error("Cannot fingerprint migration file: " + Utf8Path(path));
  }
  platform::InputFile stream(path);
  if (!stream) throw std::runtime_error("Cannot read migration file: " + Utf8Path(path));

  std::unique_ptr<XXH3_state_t, StateDeleter> state(XXH3_createState());
  if (!state || XXH3_128bits_reset(state.get()) != XXH_OK) {
    throw std::runtime_error("Cannot create migration fingerprint state");
  }
  std::vector<char> block(kBlockSize);
  for (;;) {
    stream.read(block.data(), static_cast<std::streamsize>(block.size()));
    std::streamsize got = stream.gcount();
    // A short last block sets the fail state but still has bytes to hash, so the loop ends only
    // when nothing was read. A file of 70000 bytes gives 65536, then 4464, then 0.
    if (got == 0 && stream.fail()) break;
    Update(state.get(), block.data(), static_cast<std::size_t>(got));
  }
  // A read error ends the loop just like the end of the file; without this check a partial hash
  // would be returned as the file's fingerprint.
  if (!stream.eof()) throw std::runtime_error("Read failure fingerprinting migration file: " + Utf8Path(path));

  XXH128_canonical_t canonical;
  // The canonical form fixes the byte order, so the text is the same on little-endian and
  // big-endian machines.
  XXH128_canonicalFromHash(&canonical, XXH3_128bits_digest(state.get()));
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(32);
  // The high half of each byte comes first: 0x3A becomes "3a", and 16 bytes give 32 digits.
  for (unsigned char byte : canonical.digest) {
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 0x0F]);
  }
  return text;
}

}  // namespace quenmark::data
