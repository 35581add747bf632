// LZX decoding through libmspack. libmspack decodes LZX only as the data of a
// cabinet folder, so a bare LZX stream is wrapped as a cabinet with one LZX
// folder holding one file, and that cabinet is read from memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace vantor::lzx {

// Window sizes LZX knows: 2^15 (32 KiB) to 2^21 (2 MiB). 0 for any other size.
int WindowBits(uint32_t window_size);

// A cabinet ("MSCF") with one LZX folder of the given window and one file,
// named file_name, of output_size bytes whose data is the LZX stream. The
// stream is cut into data blocks of at most 32 KiB of output each. Empty when
// the window is not an LZX window or the stream cannot be held by a cabinet.
std::vector<uint8_t> WrapAsCabinet(std::span<const uint8_t> stream, int window_bits, uint32_t output_size,
                                   const std::string& file_name = "image");

// Decodes an LZX stream of output_size bytes of output. False with a reason
// in error when libmspack refuses the stream.
bool Decompress(std::span<const uint8_t> stream, uint32_t window_size, uint32_t output_size,
                std::vector<uint8_t>* out, std::string* error);

}  // namespace vantor::lzx
