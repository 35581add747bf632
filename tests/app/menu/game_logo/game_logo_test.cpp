// The logo of the clip archive: DXT5 decoding against tables worked out by
// hand, the archive's rules, and finding it in folders and disc images.
#include "menu/game_logo/game_logo.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>

#include "clip_archive.h"
#include "fixtures.h"
#include "game_folder.h"
#include "program_runner.h"

namespace quenmark::menu::game_logo {
namespace {

using fixtures::Bytes;

// With a0 above a1 the six other entries step down in sevenths and are truncated: (6 * 255 + 0) /
// 7 = 218.57 gives 218, and 2 * 255 / 7 = 72.86 gives 72. A decoder that rounds to nearest would
// fail against this table.
constexpr std::array<uint8_t, 8> kAlphaFalling = {255, 0, 218, 182, 145, 109, 72, 36};  // a0 255, a1 0
// With a0 not above a1 the block switches to the other mode: four steps in fifths (255 / 5 = 51),
// then a fixed 0 at index 6 and a fixed 255 at index 7.
constexpr std::array<uint8_t, 8> kAlphaRising = {0, 255, 51, 102, 153, 204, 0, 255};    // a0 0, a1 255
using Colours = std::array<std::array<uint8_t, 3>, 4>;
// Entries 2 and 3 lie one third and two thirds of the way from the first colour to the second: (2
// * 255 + 0) / 3 = 170 and 255 / 3 = 85.
constexpr Colours kWhiteBlack = {{{255, 255, 255}, {0, 0, 0}, {170, 170, 170}, {85, 85, 85}}};  // 0xFFFF, 0x0000
// A full 5-bit channel has to expand to 255, not to 248, so 0xF800 becomes pure red and 0x001F
// pure blue.
constexpr Colours kRedBlue = {{{255, 0, 0}, {0, 0, 255}, {170, 0, 85}, {85, 0, 170}}};          // 0xF800, 0x001F

// A block whose pixel k takes alpha index k mod 8 and colour index k mod 4.
Bytes Block(uint8_t a0, uint8_t a1, uint16_t c0, uint16_t c1) {
  Bytes block = {a0, a1};
  uint64_t alpha = 0;
  uint32_t colour = 0;
  for (uint32_t k = 0; k < 16; ++k) {
    // The sixteen 3-bit indices fill 48 bits and the last shift is 45, so each index is widened to
    // 64 bits before it is shifted. Pixel 0 sits in the lowest bits.
    alpha |= uint64_t{k % 8} << (3 * k);
    colour |= (k % 4) << (2 * k);
  }
  // Lowest byte first, six bytes for the 48 index bits. With the two alphas, two 16-bit colours
  // and four colour index bytes the block comes to 16 bytes.
  for (int i = 0; i < 6; ++i) block.push_back(static_cast<uint8_t>(alpha >> (8 * i)));
  // Colours are stored little-endian: 0xF800 is written as 00 F8.
  for (uint16_t c : {c0, c1}) block.insert(block.end(), {static_cast<uint8_t>(c), static_cast<uint8_t>(c >> 8)});
  for (int i = 0; i < 4; ++i) block.push_back(static_cast<uint8_t>(colour >> (8 * i)));
  return block;
}

// Two tiles side by side: white/black with falling alpha, red/blue with rising.
Bytes TwoTileDds(uint32_t width, uint32_t height) {
  Bytes dds = fixtures::BuildDdsHeader(width, height);
  // The order of the list is the order of the tiles from left to right. A size of 5 x 3 still
  // needs both blocks, because partial blocks are stored whole.
  for (const Bytes& block : {Block(255, 0, 0xFFFF, 0x0000), Block(0, 255, 0xF800, 0x001F)}) {
    dds.insert(dds.end(), block.begin(), block.end());
  }
  return dds;
}

// The pixels TwoTileDds must decode to, from the tables above.
std::vector<uint8_t> TwoTileReference(uint32_t width, uint32_t height) {
  std::vector<uint8_t> rgba;
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      // k is the pixel's place within its own 4 x 4 tile, the same numbering Block uses. Pixel (5,
      // 2) gives k = 2 * 4 + 1 = 9, so alpha index 1 and colour index 1 of the right tile: blue
      // with alpha 255.
      const uint32_t k = y * 4 + x % 4;
      // Two tiles in one row are covered, so this holds for widths up to 8 and heights up to 4.
      const Colours& colours = x < 4 ? kWhiteBlack : kRedBlue;
      const auto& alpha = x < 4 ? kAlphaFalling : kAlphaRising;
      rgba.insert(rgba.end(), colours[k % 4].begin(), colours[k % 4].end());
      rgba.push_back(alpha[k % 8]);
    }
  }
  return rgba;
}

std::optional<Image> Read(const Bytes& archive) {
  return ReadClipArchive(archive.size(), [&archive](uint64_t offset, std::span<uint8_t> buffer) {
    // The offset is checked first so that the subtraction cannot wrap, and comparing with the
    // remainder avoids an overflow in offset plus size.
    if (offset > archive.size() || buffer.size() > archive.size() - offset) return false;
    std::copy_n(archive.begin() + static_cast<std::ptrdiff_t>(offset), buffer.size(), buffer.begin());
    return true;
  });
}

TEST(GameLogo, DecodesBlocksByTheirTables) {
  // The second size cuts the right tile to one column and drops the bottom row, so the decoder
  // must skip pixels of a block that lie outside the image.
  for (const auto& [width, height] : {std::pair{8u, 4u}, std::pair{5u, 3u}}) {
    SCOPED_TRACE(std::to_string(width) + " x " + std::to_string(height));
    const Bytes dds = TwoTileDds(width, height);
    // A 128-byte header and two 16-byte blocks, for both sizes.
    EXPECT_EQ(dds.size(), 160u);
    const std::optional<Image> image = DecodeDxt5(dds);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width, width);
    EXPECT_EQ(image->height, height);
    EXPECT_EQ(image->rgba, TwoTileReference(width, height));
  }
}

TEST(GameLogo, RawAndCompressedArchivesGiveTheSamePixels) {
  for (const bool compressed : {false, true}) {
    SCOPED_TRACE(compressed ? "zlib" : "stored");
    const std::optional<Image> image = Read(fixtures::BuildClipArchive(fixtures::LogoClipArchive(TwoTileDds(8, 4), compressed)));
    ASSERT_TRUE(image);
    EXPECT_EQ(image->rgba, TwoTileReference(8, 4));
  }
}

TEST(GameLogo, ArchivesThatBreakARuleGiveNoLogo) {
  const Bytes dds = TwoTileDds(8, 4);
  using Change = std::function<void(fixtures::ClipArchive&)>;
  // Each case changes one thing in an archive that otherwise loads, so a refusal can be traced to
  // the rule it is named after.
  const std::pair<const char*, Change> cases[] = {
      {"version 2", [](fixtures::ClipArchive& a) { a.version = 2; }},
      {"two logo items", [](fixtures::ClipArchive& a) { a.items.push_back(a.items[0]); }},
      {"logo name of variant 3 only", [](fixtures::ClipArchive& a) { a.items[0].variant = 3; }},
      {"logo name of kind 2 only", [](fixtures::ClipArchive& a) { a.items[0].kind = 2; }},
      {"a longer name", [](fixtures::ClipArchive& a) { a.items[0].name += "x"; }},
      {"two data records", [](fixtures::ClipArchive& a) { a.records.push_back(a.records[0]); }},
      {"no data record of the logo", [](fixtures::ClipArchive& a) { a.records[0].item_id = 9; }},
      {"storage form 2", [](fixtures::ClipArchive& a) { a.records[0].storage_form = 2; }},
      {"wrong Adler-32", [](fixtures::ClipArchive& a) { a.stored.back() ^= 1; }},
      {"inflates to fewer bytes", [](fixtures::ClipArchive& a) { a.full_size += 1; }},
      {"inflates to more bytes", [](fixtures::ClipArchive& a) { a.full_size -= 1; }},
      {"preset dictionary", [](fixtures::ClipArchive& a) {
         // The mask keeps the compression level and clears the five check bits. zlib requires the
         // two header bytes, read as a big-endian number, to be a multiple of 31; without the
         // repair the stream would be refused for its header check instead of its dictionary flag.
         const uint32_t flags = (a.stored[1] & 0xE0u) | 0x20u;  // FDICT set, the check bits made right again
         // For a header of 78 9C the flags become 0xA0, and 0x78A0 = 30880 leaves 4 modulo 31.
         // Adding 27 gives 0xBB, and 30907 = 997 * 31. The outer remainder turns 31 into 0 when
         // nothing has to be added.
         a.stored[1] = static_cast<uint8_t>(flags | (31 - (a.stored[0] * 256u + flags) % 31) % 31);
       }},
      {"full size under 128", [](fixtures::ClipArchive& a) { a.full_size = 100; }},
  };
  for (const auto& [name, change] : cases) {
    SCOPED_TRACE(name);
    // Built anew for each case, so one change does not carry over into the next.
    fixtures::ClipArchive archive = fixtures::LogoClipArchive(dds, true);
    change(archive);
    EXPECT_FALSE(Read(fixtures::BuildClipArchive(archive)));
  }
  const Bytes good = fixtures::BuildClipArchive(fixtures::LogoClipArchive(dds, true));
  EXPECT_FALSE(Read(Bytes(good.begin(), good.end() - 1))) << "the item table leaves the archive";
  EXPECT_FALSE(Read(Bytes(good.begin(), good.begin() + 23)));
  // An empty read function must give no logo instead of throwing when it is called.
  EXPECT_FALSE(ReadClipArchive(good.size(), {}));
}

TEST(GameLogo, ImageSizeLimits) {
  const auto big = [](uint32_t width, uint32_t height) {
    Bytes dds = fixtures::BuildDdsHeader(width, height);
    // Both sides are rounded up to whole 4 x 4 blocks. For 1024 x 1024 that is 256 * 256 blocks of
    // 16 bytes, or 1048576 bytes after the header. Widening to size_t comes first in the product.
    dds.resize(128 + size_t{16} * ((width + 3) / 4) * ((height + 3) / 4), 0);
    return dds;
  };
  const Bytes square = big(1024, 1024);
  EXPECT_EQ(square.size(), 128u + 1048576u);
  const std::optional<Image> image = Read(fixtures::BuildClipArchive(fixtures::LogoClipArchive(square, false)));
  ASSERT_TRUE(image);
  EXPECT_EQ(image->rgba.size(), 1024u * 1024u * 4u);
  Bytes longer = square;
  // One surplus byte is enough for a refusal: the data must match the size the header implies.
  longer.push_back(0);
  EXPECT_FALSE(DecodeDxt5(longer));
  // 2048 x 512 has as many pixels as 1024 x 1024 and is accepted, while twice that is not. 4096 x
  // 4 has only 16384 pixels and is still refused, so a side is limited apart from the area.
  EXPECT_TRUE(DecodeDxt5(big(2048, 512)));
  EXPECT_FALSE(DecodeDxt5(big(2048, 1024)));
  EXPECT_FALSE(DecodeDxt5(big(4096, 4)));
  Bytes other_format = big(8, 4);
  // Byte 87 is the last character of the header's four-character format code, so DXT5 becomes DXT1
  // while the size stays right.
  other_format[87] = '1';
  EXPECT_FALSE(DecodeDxt5(other_format));
}

TEST(GameLogo, FoundInFoldersAndDiscImages) {
  testing::TestFolder folder;
  const Bytes archive = fixtures::BuildClipArchive(fixtures::LogoClipArchive(TwoTileDds(8, 4), true));
  const std::string bytes(archive.begin(), archive.end());
  EXPECT_FALSE(Load(folder.path, false)) << "no archive in the folder";
  EXPECT_FALSE(Load({}, false));
  testing::WriteBytes(folder.path / "game" / kClipArchiveName, bytes);
  testing::WriteImage(folder.path / "game.iso", {{"default.xex", "x"}, {kClipArchiveName, bytes}});
  testing::WriteImage(folder.path / "bare.iso", {{"default.xex", "x"}});
  for (const auto& [location, is_image] : {std::pair{folder.path / "game", false}, std::pair{folder.path / "game.iso", true}}) {
    const std::optional<Image> image = Load(location, is_image);
    ASSERT_TRUE(image) << location;
    EXPECT_EQ(image->rgba, TwoTileReference(8, 4));
  }
  EXPECT_FALSE(Load(folder.path / "bare.iso", true));
  // This folder does hold a good archive, so it is the image flag alone that makes the load fail.
  EXPECT_FALSE(Load(folder.path / "game", true)) << "a folder is no disc image";

  const std::optional<Image> shipped = Load(GAME_FOLDER, false);
  ASSERT_TRUE(shipped) << "the shipped game's logo";
  EXPECT_EQ(shipped->width, 256u);
  EXPECT_EQ(shipped->height, 64u);
}

}  // namespace
}  // namespace quenmark::menu::game_logo
