#include "menu/language_choices/language_choices.h"

#include <algorithm>
#include <system_error>
#include <tuple>

#include "menu/texts.h"
#include "mods/translation_mod/mod_loader.h"

namespace quenmark::menu {
namespace {

struct BuiltInLanguage {
  uint32_t id;
  TextId label;
};
// The console's language ids of the title's own languages, in display order.
constexpr BuiltInLanguage kBuiltInLanguages[] = {{1, 126}, {4, 127}, {3, 128}, {5, 129}, {6, 130}};
constexpr TextId kCustomLanguage = 131;
constexpr size_t kMaxLabelBytes = 127;

}  // namespace

std::vector<TranslationModEntry> ScanTranslationMods(const std::filesystem::path& folder) {
  std::vector<TranslationModEntry> mods;
  std::error_code error;
  std::filesystem::directory_iterator walk(folder, error);
  for (const std::filesystem::directory_iterator end; !error && walk != end; walk.increment(error)) {
    std::error_code kind_error;
    if (!walk->is_directory(kind_error)) continue;
    const std::u8string name = walk->path().filename().u8string();
    const std::string name_text(name.begin(), name.end());
    if (!translation::IsValidModFolderName(name_text)) continue;
    translation::ModInfo mod;
    std::string load_error;
    if (!translation::LoadMod(walk->path(), mod, load_error) || mod.texts.empty()) continue;
    mods.push_back({mod.id, mod.name.empty() ? mod.id : mod.name});
  }
  std::sort(mods.begin(), mods.end(), [](const TranslationModEntry& a, const TranslationModEntry& b) {
    return std::tie(a.label, a.id) < std::tie(b.label, b.id);
  });
  return mods;
}

LanguageChoiceList LanguageChoices(const GameConfig& config, const std::vector<TranslationModEntry>& mods) {
  LanguageChoiceList list;
  bool matched = false;
  for (const BuiltInLanguage& language : kBuiltInLanguages) {
    if (config.user_language == language.id) {
      list.index = static_cast<int32_t>(list.choices.size());
      matched = true;
    }
    list.choices.push_back({TextFor(language.label), language.id, {}});
  }
  if (!matched) {
    list.index = static_cast<int32_t>(list.choices.size());
    std::string label = FillMarker(TextFor(kCustomLanguage), "%u", std::to_string(config.user_language));
    if (label.size() > kMaxLabelBytes) label.resize(kMaxLabelBytes);
    list.choices.push_back({std::move(label), config.user_language, {}});
  }
  for (const TranslationModEntry& mod : mods) {
    if (mod.id == config.translation_mod) list.index = static_cast<int32_t>(list.choices.size());
    list.choices.push_back({mod.label, 1, mod.id});
  }
  return list;
}

void ApplyLanguageChoice(GameConfig& config, const LanguageChoice& choice) {
  config.user_language = choice.user_language;
  config.translation_mod = choice.translation_mod;
}

}  // namespace quenmark::menu
