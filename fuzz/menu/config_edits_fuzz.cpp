// Random documents as quenmark.toml, edited the two ways the menus rewrite it:
// the game choice stores "custom_game_root", the settings panel saves an edited
// record with the menu options. An edit either leaves the file's bytes as they
// were or writes a file that loads again holding the edit and, for the game
// choice, every other key of the document unchanged.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include <toml++/toml.h>

#include "config/config_file.h"
#include "menu/game_choice.h"
#include "menu/settings/menu_options.h"
#include "menu/settings/settings.h"

namespace {

namespace fs = std::filesystem;

const fs::path& ScratchFolder() {
  static const fs::path folder = [] {
    // TMPDIR decides where (temp_directory_path reads it).
    fs::path path = fs::temp_directory_path() / ("quenmark-config-edits-fuzz-" + std::to_string(::getpid()));
    fs::create_directories(path);
    return path;
  }();
  return folder;
}

void WriteBytes(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string ReadBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::optional<toml::table> Parse(std::string_view bytes) {
  try {
    return toml::parse(bytes);
  } catch (const toml::parse_error&) {
    return std::nullopt;
  }
}

// The game choice: a saved root is the chosen text, and every other key stays.
void ChooseGame(const fs::path& file, std::string_view document, std::string_view chosen) {
  WriteBytes(file, document);
  std::string error;
  if (!quenmark::menu::SaveGameRoot(file, fs::path(std::string(chosen)), error)) {
    if (ReadBytes(file) != document) std::abort();  // a refused save changed the file
    return;
  }
  const std::optional<toml::table> before = Parse(document);
  std::optional<toml::table> after = Parse(ReadBytes(file));
  if (!before || !after) std::abort();  // a saved file that does not parse, or a save over one
  if (after->get_as<std::string>("custom_game_root") == nullptr ||
      after->get_as<std::string>("custom_game_root")->get() != chosen) {
    std::abort();
  }
  toml::table expected = *before;
  expected.erase("custom_game_root");
  after->erase("custom_game_root");
  if (expected != *after) std::abort();  // another key was lost or changed
}

// The settings panel: a save holds the edit and the menu options, or changes nothing.
void EditSettings(const fs::path& file, std::string_view document, uint8_t choice, std::string_view text) {
  WriteBytes(file, document);
  quenmark::menu::Settings settings;
  settings.Initialize(ScratchFolder(), false, file);
  GameConfig candidate = settings.config;
  static constexpr int32_t kFrameRates[] = {30, 60, 120, 144, 165, 240};
  switch (choice % 4) {
    case 0: candidate.show_fps_overlay = !candidate.show_fps_overlay; break;
    case 1: candidate.frame_rate = kFrameRates[(choice / 4) % std::size(kFrameRates)]; break;
    case 2: candidate.custom_game_root = std::string(text); break;
    default: candidate.translation_mod = std::string(text); break;
  }
  if (!settings.Save(candidate)) {
    if (ReadBytes(file) != document) std::abort();
    return;
  }
  GameConfig loaded;
  if (!LoadGameConfig(file, loaded)) std::abort();  // the panel wrote a file its reader refuses
  if (loaded.show_fps_overlay != candidate.show_fps_overlay || loaded.frame_rate != candidate.frame_rate ||
      loaded.custom_game_root != candidate.custom_game_root || loaded.translation_mod != candidate.translation_mod) {
    std::abort();
  }
  const std::optional<quenmark::menu::MenuOptions> menu = quenmark::menu::ReadMenuOptions(ReadBytes(file));
  if (!menu || menu->bind_game_menu != settings.menu.bind_game_menu ||
      menu->game_menu_chord != settings.menu.game_menu_chord) {
    std::abort();
  }
}

}  // namespace

// Input: one choice byte, the edit's text up to the first line feed, then the document.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t end = input.find('\n');
  const std::string_view text = input.substr(0, end);
  const std::string_view document = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
  // Path texts hold no NUL; a file name cannot.
  if (text.find('\0') != std::string_view::npos) return 0;
  const fs::path file = ScratchFolder() / "quenmark.toml";
  ChooseGame(file, document, text);
  EditSettings(file, document, data[0], text);
  return 0;
}
