// The verdict on a game location: whether a folder, its default.xex or a disc
// image holds the supported title in the supported build, with the files the
// title cannot start without. Nothing here writes or keeps state.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quenmark::game_files {

enum class Status : uint32_t {
  kReady = 0,
  kOtherVersion = 1,
  kOtherGame = 2,
  kNotXbox360 = 3,
  kUnreadable = 4,
  kIncomplete = 5,
};

struct ProbeResult {
  Status status = Status::kUnreadable;
  bool is_image = false;
  uint32_t title_id = 0;
  std::string digest;
};

inline constexpr uint32_t kSupportedTitleId = 0x4A3C91B2u;
inline constexpr std::string_view kEntryExecutable = "default.xex";
inline constexpr std::string_view kProbeDeviceName = "\\Device\\GameImage";
inline constexpr std::array<std::string_view, 5> RequiredFiles = {"brevo.dll", "corvanth.bf", "xeshader.sdb", "soundxe.big",
                                                                  "soundxe.fat"};
inline constexpr std::array<std::string_view, 6> kRootCandidates = {
    "game_root", "game", "../../../../game_root", "../../../../game", "../../../game_root", "../../../game"};

// The texts "ready" ... "incomplete"; "unreadable" for any other value.
std::string_view StatusName(Status status);

// The digest text the supported build of default.xex has (written by the
// build beside the title's generated code).
std::string_view ExpectedExecutableDigest();

// The title id and digest of an executable held in memory, and the verdict
// they give; `is_image` is copied into the result.
ProbeResult IdentifyExecutable(std::span<const uint8_t> executable, bool is_image);
// IdentifyExecutable, then for a ready executable the required files directly
// in `folder` (names without regard to ASCII case, regular files, not empty).
ProbeResult IdentifyFolder(std::span<const uint8_t> executable, const std::filesystem::path& folder);
// The whole file as raw bytes; nothing when it cannot be opened or read.
std::optional<std::string> ReadWholeFile(const std::filesystem::path& path);

// Judges a folder, a default.xex inside one, or a disc image file.
ProbeResult Probe(const std::filesystem::path& location);

// The canonical path of the first ready candidate folder next to or above
// `base`, else that of the first existing candidate, else empty.
std::filesystem::path FindGameRoot(const std::filesystem::path& base);

// The file name in UTF-8, lower-cased byte by byte (ASCII letters only).
std::string LowerFileName(const std::filesystem::path& path);

}  // namespace quenmark::game_files
