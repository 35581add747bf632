/*
 * Serialises shader files into a payload and wraps a payload in a compressed, hashed container.
 * BuildPayload writes the header, index, file records and file bytes in one go; its result is the
 * input of BuildContainer, which compresses it and puts sizes and a digest in front. Numbers are
 * written little-endian byte by byte, whatever the host. An override of a header or record field
 * changes the stored value alone, while the surrounding bytes are laid out from the real data.
 */
#include "package_writer.h"

#include <zstd.h>

#include <cstring>
#include <stdexcept>

#include "digest/sha256.h"

namespace quenmark::shaderpack {
namespace {

void Put32(Bytes& out, std::uint32_t v) {
  for (int b = 0; b < 4; ++b) out.push_back(static_cast<std::uint8_t>(v >> (8 * b)));
}

void Put64(Bytes& out, std::uint64_t v) {
  Put32(out, static_cast<std::uint32_t>(v));
  Put32(out, static_cast<std::uint32_t>(v >> 32));
}

void Append(Bytes& out, const void* data, std::size_t size) {
  // An empty vector may return a null data(), which must not reach memcpy even with size 0. Also,
  // data must not point into out, since resize may move the buffer.
  if (size == 0) return;
  const std::size_t at = out.size();
  out.resize(at + size);
  std::memcpy(out.data() + at, data, size);
}

void PadTo4(Bytes& out) {
  while (out.size() % 4 != 0) out.push_back(0);
}

// zstd returns sizes and error codes through the same size_t, so a result is usable as a size only
// after this test.
void Check(std::size_t result, const char* what) {
  if (ZSTD_isError(result)) throw std::runtime_error(std::string(what) + ": " + ZSTD_getErrorName(result));
}

}  // namespace

Bytes BuildPayload(std::uint32_t package_kind, std::string_view index_text, const std::vector<PackageFile>& files,
                   const PayloadOverrides& overrides) {
  Bytes out;
  const std::array<char, 4> magic = overrides.magic.value_or(std::array<char, 4>{'Q', 'K', 'S', 'P'});
  Append(out, magic.data(), magic.size());
  Put32(out, package_kind);
  // This is the length before padding; the records start at the next multiple of 4.
  Put32(out, overrides.index_length.value_or(static_cast<std::uint32_t>(index_text.size())));
  Put32(out, overrides.file_count.value_or(static_cast<std::uint32_t>(files.size())));
  Append(out, index_text.data(), index_text.size());
  PadTo4(out);

  std::vector<std::uint32_t> offsets;
  std::uint32_t next = 0;
  for (const PackageFile& file : files) {
    offsets.push_back(next);
    // Offsets count from the start of the file bytes, and this rounding must match PadTo4 in the
    // last loop. Files of 5 and 8 bytes get offsets 0 and 8.
    next += static_cast<std::uint32_t>((file.bytes.size() + 3) & ~std::size_t{3});
  }
  for (std::size_t i = 0; i < files.size(); ++i) {
    const PackageFile& file = files[i];
    Put32(out, file.kind);
    Put32(out, file.name_length.value_or(static_cast<std::uint32_t>(file.name.size())));
    Put32(out, file.offset.value_or(offsets[i]));
    Put32(out, file.size.value_or(static_cast<std::uint32_t>(file.bytes.size())));
    Append(out, file.name.data(), file.name.size());
    PadTo4(out);
  }
  for (const PackageFile& file : files) {
    Append(out, file.bytes.data(), file.bytes.size());
    PadTo4(out);
  }
  return out;
}

Bytes BuildContainer(const Bytes& payload, const ContainerOverrides& overrides, int zstd_level) {
  Bytes frame;
  // A supplied frame skips compression, so the level, checksum and content-size options have no
  // effect on it.
  if (overrides.frame) {
    frame = *overrides.frame;
  } else {
    ZSTD_CCtx* cctx = ZSTD_createCCtx();
    if (cctx == nullptr) throw std::runtime_error("zstd: no compression context");
    // The bound is the worst case for one frame, so compression cannot run out of room; the buffer
    // is cut to the real size afterwards.
    frame.resize(ZSTD_compressBound(payload.size()));
    std::size_t size = 0;
    try {
      Check(ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, zstd_level), "zstd level");
      Check(ZSTD_CCtx_setParameter(cctx, ZSTD_c_nbWorkers, 0), "zstd workers");
      Check(ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, overrides.frame_checksum ? 1 : 0), "zstd checksum");
      Check(ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, overrides.omit_content_size ? 0 : 1),
            "zstd content size");
      if (overrides.omit_content_size) {
        // Streamed compression without a pledged size leaves the size out.
        ZSTD_inBuffer in{payload.data(), payload.size(), 0};
        ZSTD_outBuffer outb{frame.data(), frame.size(), 0};
        std::size_t remaining = 0;
        do {
          remaining = ZSTD_compressStream2(cctx, &outb, &in, ZSTD_e_end);
          // An error code is non-zero too, so without this check the loop would go on after a
          // failure.
          Check(remaining, "zstd compress");
        } while (remaining != 0);
        size = outb.pos;
      } else {
        size = ZSTD_compress2(cctx, frame.data(), frame.size(), payload.data(), payload.size());
        Check(size, "zstd compress");
      }
    } catch (...) {
      // The context is a plain C handle, so it is freed by hand on this path as well as on the
      // normal one.
      ZSTD_freeCCtx(cctx);
      throw;
    }
    ZSTD_freeCCtx(cctx);
    frame.resize(size);
  }
  // Done before the trailing bytes are added, so the distance counts from the frame's own end: 0
  // flips the last byte, and 3 in a 100-byte frame flips index 96. A distance outside the frame is
  // ignored.
  if (overrides.flip_frame_byte_from_end && *overrides.flip_frame_byte_from_end < frame.size()) {
    frame[frame.size() - 1 - *overrides.flip_frame_byte_from_end] ^= 0xFF;
  }
  Append(frame, overrides.trailing.data(), overrides.trailing.size());

  Bytes out;
  const std::array<char, 4> magic = overrides.magic.value_or(std::array<char, 4>{'Q', 'K', 'S', 'C'});
  Append(out, magic.data(), magic.size());
  Put32(out, overrides.version.value_or(2));
  Put32(out, overrides.algorithm.value_or(1));
  Put32(out, overrides.reserved.value_or(0));
  Put64(out, overrides.payload_size.value_or(payload.size()));
  // By now frame includes the trailing bytes, so they count towards this size.
  Put64(out, overrides.compressed_size.value_or(frame.size()));
  // The digest covers the uncompressed payload, so damage to the frame leaves it unchanged.
  const std::array<std::uint8_t, 32> digest = overrides.digest.value_or(gpu::Sha256Of(payload.data(), payload.size()));
  Append(out, digest.data(), digest.size());
  Append(out, frame.data(), frame.size());
  return out;
}

}  // namespace quenmark::shaderpack
