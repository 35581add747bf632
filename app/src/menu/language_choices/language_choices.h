// The game-language row's options: the title's own languages, a custom one for
// a language id outside them, and every loadable translation mod installed in
// the mods folder. A mod replaces the English texts, so choosing it also sets
// English; choosing a built-in language clears the mod.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "config/game_config.h"

namespace quenmark::menu {

struct TranslationModEntry {
  std::string id;     // the mod's folder name, what translation_mod stores
  std::string label;  // the name shown
};

struct LanguageChoice {
  std::string label;
  uint32_t user_language = 1;  // as the settings record holds it
  std::string translation_mod;  // empty for a built-in language
};

struct LanguageChoiceList {
  std::vector<LanguageChoice> choices;
  int32_t index = 0;  // the option that matches the configuration
};

// The loadable translation mods with at least one text in `folder`, by label
// and then by folder name, byte by byte. An unreadable folder gives none.
std::vector<TranslationModEntry> ScanTranslationMods(const std::filesystem::path& folder);
LanguageChoiceList LanguageChoices(const GameConfig& config, const std::vector<TranslationModEntry>& mods);
void ApplyLanguageChoice(GameConfig& config, const LanguageChoice& choice);

}  // namespace quenmark::menu
