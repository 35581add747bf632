// Random bytes as a game's default.xex: the probe's header reading never
// leaves the data, and only an XEX2 header yields a title id.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "game_files/probe.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  const quenmark::game_files::ProbeResult result = quenmark::game_files::IdentifyExecutable(bytes, size % 2 == 1);
  if (result.title_id != 0 && (size < 24 || std::memcmp(data, "XEX2", 4) != 0)) std::abort();
  if (result.digest.empty() || result.is_image != (size % 2 == 1)) std::abort();
  if (result.status == quenmark::game_files::Status::kReady && result.title_id != quenmark::game_files::kSupportedTitleId) {
    std::abort();
  }
  return 0;
}
