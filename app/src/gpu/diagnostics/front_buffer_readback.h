#pragma once
// The front-buffer readback at swap: the image the title is about to present,
// read back from the backend on the engine owner thread, reduced to a content
// hash, its non-black and opaque pixel counts and the centre and top-left
// pixels, and stored raw in the frame folder. The swap hook embeds the text in
// its swap record on a few chosen swaps; nothing presented changes.
//
// The readback of a texture and the pixel counts are shared with the
// transition captures and the frame trace.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace gpu {

// One texture as the engine's ReadTexture delivers it (RGBA8 rows from the top).
struct TextureImage {
  bool read = false;  // false without a dispatcher or when the engine refused
  std::vector<std::uint8_t> bytes;
  std::uint32_t width = 0, height = 0;
  std::string report;  // the engine's report, empty without a dispatcher
};
// Reads a texture back through the active dispatcher (blocks until done).
TextureImage ReadBackTexture(std::uint32_t key);

struct PixelCounts {
  std::uint64_t nonblack = 0;  // whole pixels with a non-zero colour byte
  std::uint64_t opaque = 0;    // whole pixels whose fourth byte is 255
};
// Over the whole pixels; a trailing partial pixel is left out.
PixelCounts CountPixels(std::span<const std::uint8_t> bytes);

// Writes all bytes to the path (created or truncated); false when it could
// not be opened or not every byte was written.
bool WriteWholeFile(const std::string& path, std::span<const std::uint8_t> bytes);
// The path as reported: every backslash a forward slash.
std::string ForwardSlashes(std::string path);

// The statistics text of an image read back at a swap: the read form, with
// the file written into `folder` when it is not empty.
std::string FrontBufferText(const TextureImage& image, std::uint64_t swap, const std::string& folder);
// Reads the front-buffer texture back and answers its JSON text, the
// not-read form {"read":false,"engine":...} without a dispatcher or when the
// engine refused. Counts every successful read.
std::string ReadFrontBuffer(std::uint32_t front, std::uint64_t swap);
// Front-buffer reads made so far in this process.
std::uint64_t FrontBufferReads();

// Which swaps read the front buffer. Without a measurement and with
// diagnostics on: swaps 1 to 4, every swap the guard census is due, and up to
// three periodic swaps from the first one after the title's first start draw,
// each at least 30 swaps after the previous one. Otherwise only the census.
class FrontBufferSchedule {
 public:
  struct Choice {
    bool read = false;
    bool periodic = false;  // a periodic swap (its swap record is written too)
  };
  Choice At(std::uint64_t swap, bool census_due, bool measuring, bool diagnostics, bool start_draws_seen);

 private:
  std::uint32_t periodic_taken_ = 0;
  std::uint64_t next_periodic_ = 0;
};
// The process's schedule, asked by the swap hook once per swap.
FrontBufferSchedule::Choice ChooseFrontBufferRead(std::uint64_t swap, bool census_due);

}  // namespace gpu
