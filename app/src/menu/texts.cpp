/*
 * Finds menu texts by number or by key in the constant tables, with one atomic language index as
 * the column. SetLanguageCode stores that index and the lookups read it afresh through Column, so
 * a switch shows in the next lookup but not in a text already fetched. RmlUi comes in through
 * TextSystem, which cuts the "@" and asks TextForKey. The returned pointers lead into the constant
 * tables or to an empty literal, so nobody frees them.
 */
#include "menu/texts.h"

#include <atomic>

namespace quenmark::menu {
namespace {

constexpr Language kLanguages[kLanguageCount] = {
    {0, "en", "English"},      {1, "pt_BR", "Português"}, {2, "fr", "Français"}, {3, "de", "Deutsch"},
    {4, "es", "Español"},      {5, "it", "Italiano"},     {6, "ru", "Русский"},
};

// Set on the UI thread, read by whatever thread formats a text.
std::atomic<uint32_t> current_language{0};

uint32_t Column() {
  const uint32_t language = current_language.load(std::memory_order_relaxed);
  return language < kLanguageCount ? language : 0;
}

const char* Lookup(const KeyedText* rows, size_t count, std::string_view key) {
  for (size_t i = 0; i < count; ++i) {
    if (rows[i].key_length == key.size() && key.compare(0, key.size(), rows[i].key, rows[i].key_length) == 0) {
      return rows[i].texts[Column()];
    }
  }
  return nullptr;
}

}  // namespace

const Language* Languages() { return kLanguages; }

void SetLanguageCode(const std::string& code) {
  const std::string_view wanted = (code == "pt" || code == "pt-BR") ? std::string_view("pt_BR") : code;
  uint32_t index = 0;
  for (const Language& language : kLanguages) {
    if (wanted == language.code) index = language.index;
  }
  current_language.store(index < kLanguageCount ? index : 0, std::memory_order_relaxed);
}

uint32_t CurrentLanguage() { return current_language.load(std::memory_order_relaxed); }

const char* TextFor(TextId id) { return id < kTextIdCount ? tables::kIdTexts[Column()][id] : ""; }

const char* ControlsTextFor(std::string_view key) {
  return Lookup(tables::kControlsTexts, tables::kControlsTextsCount, key);
}

const char* TextForKey(std::string_view key) {
  if (const char* text = ControlsTextFor(key)) return text;
  // These four keys are settled before the key table is searched, so a row there with the same key
  // has no effect.
  if (key == "dlc") return TextFor(61);
  if (key == "play") return TextFor(32);
  if (key == "ready") return TextFor(36);
  if (key == "settings") return TextFor(2);
  if (const char* text = Lookup(tables::kKeyTexts, tables::kKeyTextsCount, key)) return text;
  return "";
}

std::string FillMarker(std::string_view text, std::string_view marker, std::string_view value) {
  std::string out(text);
  const size_t at = out.find(marker);
  // find reports position 0 for an empty marker, so the second test keeps the value from being put
  // in front of the text.
  if (at != std::string::npos && !marker.empty()) out.replace(at, marker.size(), value);
  return out;
}

int TextSystem::TranslateString(Rml::String& translated, const Rml::String& input) {
  if (!input.empty() && input[0] == '@') {
    translated = TextForKey(std::string_view(input).substr(1));
    return 1;
  }
  if (&translated != &input) translated = input;
  return 0;
}

}  // namespace quenmark::menu
