/*
 * Builds the options of the game-language row and writes a chosen one back into the configuration.
 * A folder scan turns each usable mod into an id and a label. That list and the configuration then
 * go through one pass that appends the built-in languages, an entry for an unlisted id and the
 * mods, noting the matching position on the way. Nothing is kept between calls, so a newly
 * installed mod shows up only after another scan.
 */
#include "menu/language_choices/language_choices.h"

#include <algorithm>
#include <system_error>
#include <tuple>

#include <utf8.h>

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

// A label the row can show whole: at most kMaxLabelBytes, cut before the first
// character that would not fit whole (or that is not UTF-8).
std::string RowLabel(const std::string& label) {
  if (label.size() <= kMaxLabelBytes) return label;
  auto kept = label.begin();
  try {
    // The cut moves past whole characters only: after 126 ASCII bytes a two-byte character would
    // end at 128, so the label is cut at 126.
    for (auto at = label.begin(); at != label.end();) {
      utf8::next(at, label.end());
      if (static_cast<size_t>(at - label.begin()) > kMaxLabelBytes) break;
      kept = at;
    }
  } catch (const utf8::exception&) {
  }
  return std::string(label.begin(), kept);
}

}  // namespace

std::vector<TranslationModEntry> ScanTranslationMods(const std::filesystem::path& folder) {
  std::vector<TranslationModEntry> mods;
  std::error_code error;
  std::filesystem::directory_iterator walk(folder, error);
  for (const std::filesystem::directory_iterator end; !error && walk != end; walk.increment(error)) {
    std::error_code kind_error;
    // An entry whose kind cannot be read is skipped, while an error of the walk itself ends the
    // loop with the mods found so far.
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
    // An unlisted id gets its own option, so the index points at a real entry: id 7 lands at
    // position 5, behind the five built-in languages.
    list.index = static_cast<int32_t>(list.choices.size());
    list.choices.push_back(
        {RowLabel(FillMarker(TextFor(kCustomLanguage), "%u", std::to_string(config.user_language))),
         config.user_language, {}});
  }
  for (const TranslationModEntry& mod : mods) {
    // Checked after the languages so that an installed mod wins over the language matched above; a
    // configured mod that is not in the list leaves that language selected.
    if (mod.id == config.translation_mod) list.index = static_cast<int32_t>(list.choices.size());
    list.choices.push_back({RowLabel(mod.label), 1, mod.id});
  }
  return list;
}

void ApplyLanguageChoice(GameConfig& config, const LanguageChoice& choice) {
  config.user_language = choice.user_language;
  config.translation_mod = choice.translation_mod;
}

}  // namespace quenmark::menu
