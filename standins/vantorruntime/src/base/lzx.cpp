// LZX decoding: the stream wrapped as an in-memory cabinet, read by libmspack's
// cabinet decompressor through an mspack_system whose files are memory.
#include "vantor/lzx.h"

#include <mspack.h>

#include <cstdarg>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <limits>

namespace vantor::lzx {

namespace {

constexpr uint32_t kFrameSize = 0x8000;       // output of one cabinet data block at most
constexpr uint32_t kMaxBlockInput = 0x8000 + 6144;  // compressed bytes of one data block at most
constexpr uint32_t kHeaderSize = 36, kFolderSize = 8, kFileFixedSize = 16, kDataHeaderSize = 8;

// Both writers store the low byte first and overwrite in place, so the vector must already reach
// past offset: 0x0021 becomes 21 00.
void PutLe16(std::vector<uint8_t>& out, size_t offset, uint16_t value) {
  out[offset] = static_cast<uint8_t>(value);
  out[offset + 1] = static_cast<uint8_t>(value >> 8);
}
void PutLe32(std::vector<uint8_t>& out, size_t offset, uint32_t value) {
  for (int i = 0; i < 4; ++i) out[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

struct CabinetPieces;

// The two files libmspack opens: the cabinet (read) and the extracted file (write).
struct MemoryFile {
  // Open sets either input or output, and the null one tells the callbacks which operations a
  // handle allows.
  const CabinetPieces* input = nullptr;
  uint64_t position = 0;  // in the cabinet
  std::vector<uint8_t>* output = nullptr;
  size_t room = 0;  // bytes the output may still take
};

struct MemorySystem {
  mspack_system base;  // first, so libmspack's pointer is ours
  const CabinetPieces* cabinet;
  std::vector<uint8_t>* output;
  // Becomes the room of the handle opened for writing.
  size_t output_limit;
};

// Declared ahead because the callbacks need them while CabinetPieces is still an incomplete type.
size_t ReadPieces(const CabinetPieces& cabinet, uint64_t position, uint8_t* buffer, size_t length);
uint64_t CabinetSize(const CabinetPieces& cabinet);

// The two names must match those Decompress passes to libmspack. Each successful open makes a
// fresh handle at position 0, which Close deletes; any other name or mode yields null.
mspack_file* Open(mspack_system* self, const char* name, int mode) {
  auto* system = reinterpret_cast<MemorySystem*>(self);
  auto* file = new MemoryFile();
  if (mode == MSPACK_SYS_OPEN_READ && std::strcmp(name, "cabinet") == 0) {
    file->input = system->cabinet;
  } else if (mode == MSPACK_SYS_OPEN_WRITE && std::strcmp(name, "output") == 0) {
    file->output = system->output;
    file->room = system->output_limit;
  } else {
    delete file;
    return nullptr;
  }
  return reinterpret_cast<mspack_file*>(file);
}

void Close(mspack_file* file) { delete reinterpret_cast<MemoryFile*>(file); }

int Read(mspack_file* handle, void* buffer, int bytes) {
  auto* file = reinterpret_cast<MemoryFile*>(handle);
  if (bytes < 0 || !file->input) return -1;
  // A read near the end returns fewer bytes, and one at the end returns 0, which is not an error.
  const size_t count = ReadPieces(*file->input, file->position, static_cast<uint8_t*>(buffer), static_cast<size_t>(bytes));
  file->position += count;
  return static_cast<int>(count);
}

int Write(mspack_file* handle, void* buffer, int bytes) {
  auto* file = reinterpret_cast<MemoryFile*>(handle);
  // Refusing the whole write before inserting keeps the output within output_limit, whatever the
  // stream decodes to.
  if (bytes < 0 || !file->output || static_cast<size_t>(bytes) > file->room) return -1;
  const auto* data = static_cast<const uint8_t*>(buffer);
  file->output->insert(file->output->end(), data, data + bytes);
  file->room -= static_cast<size_t>(bytes);
  return bytes;
}

int Seek(mspack_file* handle, off_t offset, int mode) {
  auto* file = reinterpret_cast<MemoryFile*>(handle);
  if (!file->input) return -1;
  const uint64_t size = CabinetSize(*file->input);
  // For a seek from the start, offset is used as it is. The end itself is a valid target; anything
  // outside the cabinet fails and leaves the position unchanged.
  off_t target = offset;
  if (mode == MSPACK_SYS_SEEK_CUR) target += static_cast<off_t>(file->position);
  if (mode == MSPACK_SYS_SEEK_END) target += static_cast<off_t>(size);
  if (target < 0 || static_cast<uint64_t>(target) > size) return -1;
  file->position = static_cast<uint64_t>(target);
  return 0;
}

off_t Tell(mspack_file* handle) {
  auto* file = reinterpret_cast<MemoryFile*>(handle);
  return file->input ? static_cast<off_t>(file->position) : -1;
}

void Message(mspack_file*, const char*, ...) {}
void* Alloc(mspack_system*, size_t bytes) { return std::malloc(bytes); }
void Free(void* pointer) { std::free(pointer); }
// libmspack passes the source first, the reverse of memmove's order.
void Copy(void* source, void* destination, size_t bytes) { std::memmove(destination, source, bytes); }

const char* MspackErrorText(int code) {
  switch (code) {
    case MSPACK_ERR_READ: return "read error";
    // Write refuses data for the output handle once its room is exceeded, hence this wording.
    case MSPACK_ERR_WRITE: return "output larger than the image";
    case MSPACK_ERR_NOMEMORY: return "out of memory";
    case MSPACK_ERR_SIGNATURE: case MSPACK_ERR_DATAFORMAT: return "bad cabinet data";
    case MSPACK_ERR_CHECKSUM: return "checksum error";
    case MSPACK_ERR_DECRUNCH: return "the LZX data does not decode";
    default: return "libmspack error";
  }
}

}  // namespace

// Gives the exponent of a power of two from 32 KiB to 2 MiB, such as 16 for 0x10000, and 0 for any
// other size.
int WindowBits(uint32_t window_size) {
  for (int bits = 15; bits <= 21; ++bits) {
    if (window_size == (1u << bits)) return bits;
  }
  return 0;
}

namespace {

// A cabinet as pieces: its headers (held here) and the LZX stream's bytes
// (held by the caller), so that the stream is not copied to be read.
struct CabinetPieces {
  // pieces points into this vector and into the caller's stream, so neither may be resized or
  // freed while the cabinet is in use.
  std::vector<uint8_t> headers;
  struct Piece {
    uint64_t offset;  // in the cabinet
    const uint8_t* data;
    size_t length;
  };
  std::vector<Piece> pieces;  // in offset order, covering the cabinet
  uint64_t size = 0;
};

// Builds the cabinet's headers and the list of pieces, and returns false, leaving cabinet
// untouched, if the sizes do not fit the format. For an output of 100000 bytes there are 4 blocks,
// three of 32768 and one of 1696; a 10001-byte stream is split into three inputs of 2501 and one
// of 2498.
bool LayOutCabinet(std::span<const uint8_t> stream, int window_bits, uint32_t output_size, const std::string& file_name,
                   CabinetPieces* cabinet) {
  if (window_bits < 15 || window_bits > 21 || output_size == 0) return false;
  const uint64_t block_count = (uint64_t{output_size} + kFrameSize - 1) / kFrameSize;
  // The stream spread evenly over the blocks; libmspack joins the blocks'
  // data into one input stream, so where a block ends does not matter.
  const uint64_t per_block = (stream.size() + block_count - 1) / block_count;
  // The block count is stored in a 16-bit field, so more than 65535 blocks cannot be described.
  if (block_count > std::numeric_limits<uint16_t>::max() || per_block > kMaxBlockInput) return false;
  const uint32_t files = kHeaderSize + kFolderSize;
  // Where the first data block starts; the 1 is for the name's terminating zero. With the name
  // "image" this is 44 + 16 + 5 + 1 = 66.
  const uint32_t data = files + kFileFixedSize + static_cast<uint32_t>(file_name.size()) + 1;
  const uint64_t total = data + block_count * kDataHeaderSize + stream.size();
  if (total > std::numeric_limits<uint32_t>::max()) return false;
  std::vector<uint8_t>& out = cabinet->headers;
  // Sized once for the leading headers and all block headers, since the pointers taken below would
  // dangle if it grew. The block headers lie side by side here, while in the cabinet each one
  // precedes its block's input.
  out.assign(static_cast<size_t>(data + block_count * kDataHeaderSize), 0);
  std::memcpy(out.data(), "MSCF", 4);
  PutLe32(out, 8, static_cast<uint32_t>(total));
  PutLe32(out, 16, files);
  out[24] = 3;  // version 1.3
  out[25] = 1;
  PutLe16(out, 26, 1);  // folders
  PutLe16(out, 28, 1);  // files
  PutLe32(out, kHeaderSize, data);
  PutLe16(out, kHeaderSize + 4, static_cast<uint16_t>(block_count));
  // The low byte selects the method and the next holds the window bits: 17 gives 0x1103.
  PutLe16(out, kHeaderSize + 6, static_cast<uint16_t>(3 | (window_bits << 8)));  // LZX
  PutLe32(out, files, output_size);
  PutLe32(out, files + 4, 0);        // offset in the folder
  PutLe16(out, files + 8, 0);        // folder 0
  PutLe16(out, files + 12, 0x0021);  // a plain time
  PutLe16(out, files + 14, 0x20);    // archive attribute
  std::memcpy(out.data() + files + kFileFixedSize, file_name.c_str(), file_name.size() + 1);
  cabinet->pieces.clear();
  cabinet->pieces.push_back({0, out.data(), data});
  uint64_t at = data;
  size_t source = 0;
  uint32_t left = output_size;
  for (uint64_t i = 0; i < block_count; ++i) {
    // Rounding per_block up can use up the stream early: 5 bytes over 4 blocks go out as 2, 2, 1
    // and 0.
    const size_t input = std::min<size_t>(static_cast<size_t>(per_block), stream.size() - source);
    const uint32_t output = std::min(left, kFrameSize);
    // An index into the headers vector, whereas at counts positions in the cabinet.
    const size_t header = data + static_cast<size_t>(i) * kDataHeaderSize;
    PutLe32(out, header, 0);  // no checksum
    PutLe16(out, header + 4, static_cast<uint16_t>(input));
    PutLe16(out, header + 6, static_cast<uint16_t>(output));
    cabinet->pieces.push_back({at, out.data() + header, kDataHeaderSize});
    at += kDataHeaderSize;
    // Skipping empty inputs keeps the offsets of the pieces strictly increasing, which the search
    // in ReadPieces builds on.
    if (input) cabinet->pieces.push_back({at, stream.data() + source, input});
    at += input;
    source += input;
    left -= output;
  }
  cabinet->size = at;
  return true;
}

// Copies up to length bytes starting at position, crossing pieces as needed. With pieces at 0 (66
// bytes) and 66 (8 bytes), reading 10 bytes from 60 takes 6 from the first and 4 from the second.
size_t ReadPieces(const CabinetPieces& cabinet, uint64_t position, uint8_t* buffer, size_t length) {
  // The piece holding position: the last one that starts at or before it.
  auto piece = std::upper_bound(cabinet.pieces.begin(), cabinet.pieces.end(), position,
                                [](uint64_t at, const CabinetPieces::Piece& p) { return at < p.offset; });
  if (piece == cabinet.pieces.begin()) return 0;
  --piece;
  size_t done = 0;
  for (; piece != cabinet.pieces.end() && done < length; ++piece) {
    const uint64_t within = position + done - piece->offset;
    // Happens when position is at or past the end of the cabinet; the loop then runs out and the
    // result is 0.
    if (within >= piece->length) continue;
    const size_t count = std::min<size_t>(length - done, static_cast<size_t>(piece->length - within));
    std::memcpy(buffer + done, piece->data + within, count);
    done += count;
  }
  return done;
}

uint64_t CabinetSize(const CabinetPieces& cabinet) { return cabinet.size; }

}  // namespace

// Flattens the same layout Decompress reads into one contiguous copy; an empty result means the
// sizes could not be laid out.
std::vector<uint8_t> WrapAsCabinet(std::span<const uint8_t> stream, int window_bits, uint32_t output_size,
                                   const std::string& file_name) {
  CabinetPieces cabinet;
  if (!LayOutCabinet(stream, window_bits, output_size, file_name, &cabinet)) return {};
  std::vector<uint8_t> out;
  out.reserve(static_cast<size_t>(cabinet.size));
  for (const auto& piece : cabinet.pieces) out.insert(out.end(), piece.data, piece.data + piece.length);
  return out;
}

// Succeeds only if exactly output_size bytes come out. A failure found before decoding leaves out
// as it was, but a later one can leave partial data in it.
bool Decompress(std::span<const uint8_t> stream, uint32_t window_size, uint32_t output_size,
                std::vector<uint8_t>* out, std::string* error) {
  auto fail = [error](std::string reason) {
    if (error) *error = std::move(reason);
    return false;
  };
  const int bits = WindowBits(window_size);
  if (!bits) return fail("LZX window size is not 32 KiB to 2 MiB");
  CabinetPieces cabinet;
  if (!LayOutCabinet(stream, bits, output_size, "image", &cabinet)) return fail("LZX data too large for its image size");
  out->clear();
  // Write appends at most output_size bytes, so reserving them here avoids reallocation during
  // decoding.
  out->reserve(output_size);
  // The callbacks must stand in the member order of mspack_system. This object has to outlive the
  // decompressor, which keeps a pointer to it.
  MemorySystem system{{Open, Close, Read, Write, Seek, Tell, Message, Alloc, Free, Copy, nullptr},
                      &cabinet, out, output_size};
  mscab_decompressor* decompressor = mspack_create_cab_decompressor(&system.base);
  if (!decompressor) return fail("libmspack cannot start");
  bool ok = false;
  std::string reason;
  if (mscabd_cabinet* opened = decompressor->open(decompressor, "cabinet")) {
    // LayOutCabinet describes a single file, so the first entry is the whole image.
    const int status = opened->files ? decompressor->extract(decompressor, opened->files, "output")
                                     : MSPACK_ERR_DATAFORMAT;
    // The size is checked as well, so a short result is not taken for a complete image.
    ok = status == MSPACK_ERR_OK && out->size() == output_size;
    if (!ok) reason = status == MSPACK_ERR_OK ? "LZX data ends before the image" : MspackErrorText(status);
    decompressor->close(decompressor, opened);
  } else {
    // The error has to be fetched before the decompressor holding it is destroyed.
    reason = MspackErrorText(decompressor->last_error(decompressor));
  }
  mspack_destroy_cab_decompressor(decompressor);
  if (!ok) return fail("LZX decoding failed: " + reason);
  return true;
}

}  // namespace vantor::lzx
