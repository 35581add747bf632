/*
 * Copies a resolved texture from the host back into guest memory as 16-bit 5:6:5 texels.
 * WriteBackResolve reads the fetch constant from the texture header, has the engine read the
 * pixels and passes both to WriteBackImage. That function scales the pixels down or up to the
 * guest size, packs them and stores them in tiled or linear order. Both return false on failure,
 * and the detail string then carries the reason as JSON.
 */
#include "gpu/resources/resolve_writeback.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "gpu/host/dispatcher.h"
#include "gpu/host/engine.h"
#include "gpu/host/engine_init.h"
#include "gpu/resources/creation_hooks.h"
#include "gpu/resources/fetch_constants.h"
#include "gpu/resources/texture_untiling.h"
#include "gpu/settings/live_settings.h"
#include "vantor/byte_order.h"

namespace gpu {
namespace {

// The physical view starts 4 GiB above the guest base, past the range of a 32-bit guest address,
// and 512 MiB of it may be written.
constexpr std::uint64_t kPhysicalView = 0x100000000ull;
constexpr std::uint64_t kPhysicalSize = 0x20000000ull;

// Layout taken from a fetch constant: width, height and pitch are in texels, and physical is a
// byte offset into the physical view.
struct WriteBackFields {
  std::uint32_t format = 0, endian = 0, physical = 0, width = 0, height = 0, pitch = 0;
  bool tiled = false;
};

std::uint32_t ReadSize(float scale, std::uint32_t size) {
  return scale == 1.0f ? size : static_cast<std::uint32_t>(std::lround(static_cast<double>(scale) * size));
}

}  // namespace

// Adding 127 before the division rounds to nearest instead of cutting off. Grey 128 gives 16, 32
// and 16, which pack to 0x8410 with red in the top bits.
std::uint16_t Pack565(std::uint8_t red, std::uint8_t green, std::uint8_t blue) {
  return static_cast<std::uint16_t>(((red * 31 + 127) / 255) << 11 | ((green * 63 + 127) / 255) << 5 |
                                    ((blue * 31 + 127) / 255));
}

// Lists for each target cell the source indices it covers and their shares, which add up to 1 when
// count is not zero. For 3 sources and 2 cells a cell spans 1.5 sources: cell 0 takes 2/3 of
// source 0 and 1/3 of source 1, and cell 1 takes 1/3 of source 1 and 2/3 of source 2.
std::vector<std::vector<std::pair<std::uint32_t, double>>> ResampleWeights(std::uint32_t count, std::uint32_t cells) {
  std::vector<std::vector<std::pair<std::uint32_t, double>>> weights(cells);
  // Returns before the division by cells.
  if (cells == 0) return weights;
  const double a = static_cast<double>(count) / cells;
  for (std::uint32_t j = 0; j < cells; ++j) {
    const double c = j * a;
    for (auto i = static_cast<std::uint32_t>(std::floor(c)); i < count && i < a + c; ++i) {
      const double overlap = std::min<double>(i + 1, a + c) - std::max<double>(i, c);
      // Drops sources that merely touch the edge of the cell.
      if (overlap > 0) weights[j].emplace_back(i, overlap / a);
    }
  }
  return weights;
}

// Area average in both directions, with the column and row shares worked out once and multiplied
// per pixel. The input must hold sw * sh * 4 bytes, and alpha is averaged like the colours.
std::vector<std::uint8_t> ResampleRgba8(const std::vector<std::uint8_t>& pixels, std::uint32_t sw, std::uint32_t sh,
                                        std::uint32_t dw, std::uint32_t dh) {
  const auto columns = ResampleWeights(sw, dw);
  const auto rows = ResampleWeights(sh, dh);
  std::vector<std::uint8_t> out(std::size_t{dw} * dh * 4);
  for (std::uint32_t y = 0; y < dh; ++y) {
    for (std::uint32_t x = 0; x < dw; ++x) {
      for (std::uint32_t channel = 0; channel < 4; ++channel) {
        double sum = 0;
        for (const auto& [row, wy] : rows[y]) {
          for (const auto& [column, wx] : columns[x]) {
            sum += pixels[(std::size_t{row} * sw + column) * 4 + channel] * wy * wx;
          }
        }
        // Adding 0.5 before the cast rounds to nearest, and the limit of 255 absorbs sums that
        // land slightly above it.
        out[(std::size_t{y} * dw + x) * 4 + channel] =
            static_cast<std::uint8_t>(std::clamp(static_cast<int>(std::min(sum + 0.5, 255.0)), 0, 255));
      }
    }
  }
  return out;
}

namespace {

WriteBackFields Decode(const FetchConstant& guest) {
  const FetchConstant fetch = PhysicalFetchConstant(guest);
  WriteBackFields f;
  // Format and byte order share this word with the address, which is why the low 12 bits are
  // masked off for physical.
  f.format = fetch[1] & 0x3F;
  f.endian = (fetch[1] >> 6) & 3;
  f.physical = fetch[1] & 0xFFFFF000u;
  // Sizes are stored minus one, so a field of 1279 means 1280. The pitch below is stored in units
  // of 32 texels, so 40 means 1280.
  f.width = (fetch[2] & 0x1FFF) + 1;
  f.height = ((fetch[2] >> 13) & 0x1FFF) + 1;
  f.pitch = ((fetch[0] >> 22) & 0x1FF) * 32;
  f.tiled = (fetch[0] >> 31) != 0;
  return f;
}

// Always returns false, so a caller can report and leave in one statement. The extra text goes in
// unquoted and must already be valid JSON; an empty one becomes null.
bool Fail(const WriteBackFields& f, std::string_view reason, std::string_view more, std::string& detail) {
  detail = fmt::format(R"({{"written":false,"reason":"{}","format":{},"size":[{},{}],"pitch":{},"tiled":{},"detail":{}}})",
                       reason, f.format, f.width, f.height, f.pitch, f.tiled, more.empty() ? "null" : more);
  return false;
}

// The guest bytes of the 16-bit texture; 0 when its layout is not written back.
std::uint64_t GuestBytes(const WriteBackFields& f) {
  // Rows are rounded up to a multiple of 32: 720 rows count as 736, which at pitch 1280 makes
  // 1884160 bytes. A zero address or a pitch below the width is refused as well.
  const std::uint64_t bytes = std::uint64_t{(f.height + 31) / 32 * 32} * f.pitch * 2;
  // The write-back stays inside the guest's physical memory.
  if (f.physical == 0 || f.pitch <= f.width - 1 || f.physical + bytes > kPhysicalSize) return 0;
  return bytes;
}

}  // namespace

// Takes the pixels by value because they may be replaced by the resampled copy. Format, layout and
// read size are checked before the first write to guest memory.
bool WriteBackImage(std::uint8_t* base, const FetchConstant& fetch, std::vector<std::uint8_t> pixels,
                    std::uint32_t read_width, std::uint32_t read_height, float scale_x, float scale_y,
                    std::string& detail) {
  const WriteBackFields f = Decode(fetch);
  if (f.format != 4) return Fail(f, "format-uncovered", "", detail);
  const std::uint64_t bytes = GuestBytes(f);
  if (bytes == 0) return Fail(f, "layout-uncovered", "", detail);
  if (read_width != ReadSize(scale_x, f.width) || read_height != ReadSize(scale_y, f.height) ||
      pixels.size() < std::size_t{read_width} * read_height * 4) {
    return Fail(f, "size-mismatch", fmt::format("[{},{}]", read_width, read_height), detail);
  }
  // From here on the pixels are exactly width by height, which the texel index below depends on.
  if (scale_x != 1.0f || scale_y != 1.0f) pixels = ResampleRgba8(pixels, read_width, read_height, f.width, f.height);
  std::uint8_t* target = base + kPhysicalView + f.physical;
  for (std::uint32_t y = 0; y < f.height; ++y) {
    // The part of the tiled offset that depends on the row is worked out once per row.
    const std::uint32_t outer = TiledOffset2DOuter(y, f.pitch, 1);
    for (std::uint32_t x = 0; x < f.width; ++x) {
      // The mask keeps a tiled offset on a 2-byte boundary. In linear order, texel (3, 2) at pitch
      // 1280 lies at (3 + 2560) * 2 = 5126.
      const std::uint64_t offset =
          f.tiled ? (TiledOffset2DInner(x, y, 1, outer) & ~1u) : (std::uint64_t{x} + std::uint64_t{y} * f.pitch) * 2;
      // Tested for each texel, so both bytes stay within the range that GuestBytes accepted.
      if (offset + 2 > bytes) return Fail(f, "tile-range", "", detail);
      const std::uint8_t* texel = &pixels[(std::size_t{y} * f.width + x) * 4];
      const std::uint16_t value = Pack565(texel[0], texel[1], texel[2]);
      const std::uint8_t low = static_cast<std::uint8_t>(value), high = static_cast<std::uint8_t>(value >> 8);
      // Byte order 1 puts the high byte first, so 0xF800 is stored as F8 00; other values put the
      // low byte first.
      target[offset] = f.endian == 1 ? high : low;
      target[offset + 1] = f.endian == 1 ? low : high;
    }
  }
  detail = fmt::format(
      R"({{"written":true,"format":{},"size":[{},{}],"read_size":[{},{}],"pitch":{},"tiled":{},"endian":{},"physical":{},"bytes":{}}})",
      f.format, f.width, f.height, read_width, read_height, f.pitch, f.tiled, f.endian, f.physical, bytes);
  return true;
}

// The fetch constant is the six big-endian words at header + 28.
bool WriteBackResolve(std::uint8_t* base, std::uint32_t header, std::string& detail) {
  FetchConstant fetch{};
  for (std::uint32_t i = 0; i < 6; ++i) fetch[i] = vantor::load_and_swap<std::uint32_t>(base + header + 28 + 4 * i);
  const WriteBackFields f = Decode(fetch);
  // WriteBackImage repeats these two tests; making them here spares an engine read for a texture
  // that would be refused anyway.
  if (f.format != 4) return Fail(f, "format-uncovered", "", detail);
  if (GuestBytes(f) == 0) return Fail(f, "layout-uncovered", "", detail);
  std::vector<std::uint8_t> pixels;
  std::uint32_t read_width = 0, read_height = 0;
  std::string text;
  Dispatcher* dispatcher = host::ActiveDispatcher();
  // The lambda fills local variables by reference, so the request has to finish before this
  // function goes on. That is why it uses Run and not Post.
  const bool read = dispatcher != nullptr && dispatcher->Run(
                                                 [&](Engine& engine, std::string& out) {
                                                   return engine.ReadTexture(header, pixels, read_width,
                                                                             read_height, out);
                                                 },
                                                 text);
  if (!read) return Fail(f, "readback", EngineMember(text), detail);
  // The scale is taken after the read. If it does not match the size that was read, WriteBackImage
  // reports size-mismatch.
  const LiveSettings settings = AppliedSettings();
  return WriteBackImage(base, fetch, std::move(pixels), read_width, read_height, settings.resolution_scale_x,
                        settings.resolution_scale_y, detail);
}

}  // namespace gpu
