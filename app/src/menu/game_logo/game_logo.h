// The title's logo for the setup screen, read from the player's own game copy:
// the one logo item of "Corvanth_clip.SRA", a DXT5 DDS image (zlib-compressed
// or stored), decoded to RGBA. Every failure is simply no logo.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <vector>

namespace quenmark::menu::game_logo {

struct Image {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgba;  // rows top to bottom, R G B A per pixel
};

inline constexpr const char* kClipArchiveName = "Corvanth_clip.SRA";

// Fills the whole buffer from the archive at the offset; false on failure.
using ArchiveReader = std::function<bool(uint64_t offset, std::span<uint8_t> buffer)>;

// The logo of a game folder or disc image; never throws.
std::optional<Image> Load(const std::filesystem::path& location, bool is_image);
std::optional<Image> ReadClipArchive(uint64_t size, const ArchiveReader& reader);
std::optional<Image> DecodeDxt5(std::span<const uint8_t> dds);

}  // namespace quenmark::menu::game_logo
