/*
 * Reads textures back through the engine's dispatcher and reduces an image to a hash, pixel counts
 * and two sample pixels as JSON, storing the raw bytes when a folder is given. ReadFrontBuffer
 * chains these steps for the swap, while the frame trace uses the read, count and write steps on
 * their own. A small schedule with state of its own decides which swaps pay for such a read.
 */
#include "gpu/diagnostics/front_buffer_readback.h"

#include <fmt/format.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "gpu/diagnostics/measure_swaps.h"
#include "gpu/diagnostics/start_probe.h"
#include "gpu/host/device_owner.h"
#include "gpu/host/dispatcher.h"
#include "gpu/host/engine.h"
#include "gpu/host/engine_init.h"
#include "gpu/host/fnv1a.h"
#include "gpu/host/json_text.h"
#include "platform/file_write.h"

namespace gpu {
namespace {

std::atomic<std::uint64_t> front_buffer_reads{0};

// The four bytes of pixel `index`; zeros where the image holds no such pixel
// (an empty image from a successful read).
std::string PixelText(std::span<const std::uint8_t> bytes, std::uint64_t index) {
  // Tests the pixel's end, not its start: in a 16-byte image index 3 ends at 16 and is read, while
  // index 4 would end at 20 and gives zeros.
  if ((index + 1) * 4 > bytes.size()) return "[0,0,0,0]";
  const std::uint8_t* p = bytes.data() + index * 4;
  return fmt::format("[{},{},{},{}]", p[0], p[1], p[2], p[3]);
}

}  // namespace

TextureImage ReadBackTexture(std::uint32_t key) {
  TextureImage image;
  if (Dispatcher* dispatcher = host::ActiveDispatcher()) {
    image.read = dispatcher->Run(
        [&](Engine& engine, std::string& report) {
          // Writes straight into the local image by reference, so this relies on Run not returning
          // before the engine has finished.
          return engine.ReadTexture(key, image.bytes, image.width, image.height, report);
        },
        image.report);
  }
  return image;
}

PixelCounts CountPixels(std::span<const std::uint8_t> bytes) {
  PixelCounts counts;
  const std::size_t pixels = bytes.size() / 4;
  const std::uint8_t* p = bytes.data();
  for (std::size_t i = 0; i < pixels; ++i, p += 4) {
    // The fourth byte plays no part here: a pixel of 0,0,0,255 counts as opaque but not as
    // non-black.
    counts.nonblack += (p[0] | p[1] | p[2]) != 0;
    counts.opaque += p[3] == 255;
  }
  return counts;
}

bool WriteWholeFile(const std::string& path, std::span<const std::uint8_t> bytes) {
  std::FILE* file = quenmark::platform::OpenOutputStdio(path);
  if (file == nullptr) return false;
  // An empty image has no data pointer to hand to fwrite.
  const bool written = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  // The close comes first in the condition so that the file is closed even after a short write.
  // Its result matters too, because buffered bytes may fail only when they are flushed.
  return std::fclose(file) == 0 && written;
}

std::string ForwardSlashes(std::string path) {
  for (char& c : path)
    if (c == '\\') c = '/';
  return path;
}

std::string FrontBufferText(const TextureImage& image, std::uint64_t swap, const std::string& folder) {
  const std::span<const std::uint8_t> bytes(image.bytes);
  const std::uint64_t hash = Fnv1a64(kFnvOffsetBasis, bytes.data(), bytes.size());
  const PixelCounts counts = CountPixels(bytes);
  std::string file;
  if (!folder.empty()) {
    // Opened with the folder's text as given; reported with forward slashes.
    const std::string path = fmt::format("{}/swap-{:04}-{}x{}.rgba", folder, swap, image.width, image.height);
    file = WriteWholeFile(path, bytes) ? ForwardSlashes(path) : "write-failed";
  }
  // Widened before the multiplication so that a large image cannot overflow 32 bits. For 1280x720
  // this is 360 * 1280 + 640 = 461440.
  const std::uint64_t center = std::uint64_t{image.height / 2} * image.width + image.width / 2;
  return fmt::format(
      R"({{"read":true,"fnv64":"{:016x}","nonblack_pixels":{},"opaque_pixels":{},"center":{},"corner":{},)"
      R"("file":{},"engine":{}}})",
      hash, counts.nonblack, counts.opaque, PixelText(bytes, center), PixelText(bytes, 0), host::JsonString(file),
      host::JsonValueOrString(image.report));
}

std::string ReadFrontBuffer(std::uint32_t front, std::uint64_t swap) {
  const TextureImage image = ReadBackTexture(front);
  if (!image.read) return fmt::format(R"({{"read":false,"engine":{}}})", host::JsonValueOrString(image.report));
  front_buffer_reads.fetch_add(1, std::memory_order_relaxed);
  const char* folder = std::getenv("VANTOR_NATIVE_FRAME_DIR");
  return FrontBufferText(image, swap, folder != nullptr ? folder : "");
}

std::uint64_t FrontBufferReads() { return front_buffer_reads.load(std::memory_order_relaxed); }

FrontBufferSchedule::Choice FrontBufferSchedule::At(std::uint64_t swap, bool census_due, bool measuring,
                                                    bool diagnostics, bool start_draws_seen) {
  Choice choice;
  // Returns before the periodic state is touched, so swaps in this case use up none of the three
  // periodic reads.
  if (measuring || !diagnostics) {
    choice.read = census_due;
    return choice;
  }
  // next_periodic_ starts at 0, so the first swap asked about after the start draws qualifies at
  // once. If that is swap 100, the periodic reads fall on 100, 130 and 160, and then the count
  // ends them.
  if (start_draws_seen && periodic_taken_ < 3 && swap >= next_periodic_) {
    ++periodic_taken_;
    next_periodic_ = swap + 30;
    choice.periodic = true;
  }
  choice.read = choice.periodic || census_due || swap < 5;
  return choice;
}

FrontBufferSchedule::Choice ChooseFrontBufferRead(std::uint64_t swap, bool census_due) {
  // Asked from the title's swap thread only; the lock keeps a second caller honest.
  static std::mutex mutex;
  static FrontBufferSchedule schedule;
  std::lock_guard lock(mutex);
  return schedule.At(swap, census_due, MeasureSwapCount() > 0, DiagnosticsOn(), StartDrawCount() != 0);
}

}  // namespace gpu
