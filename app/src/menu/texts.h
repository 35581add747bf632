// The interface texts in seven languages: the current language, the texts by
// number and by key, and the RmlUi system interface that replaces document
// texts beginning with "@" by their localized text.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <RmlUi/Core/SystemInterface.h>

#include "menu/text_tables.h"

namespace quenmark::menu {

using TextId = uint32_t;

struct Language {
  uint32_t index;
  const char* code;
  const char* native_name;
};

// The seven rows, English first; the index is the column of every table.
const Language* Languages();
// "pt" and "pt-BR" name Brazilian Portuguese; any code not in the list
// (compared exactly) selects English.
void SetLanguageCode(const std::string& code);
uint32_t CurrentLanguage();

// The current language's text of the id; "" above the last id.
const char* TextFor(TextId id);
// The controls screen's text of a "c-" key, or null.
const char* ControlsTextFor(std::string_view key);
// The controls table, four shortcuts to numbered texts, then the key table;
// "" when nothing matches.
const char* TextForKey(std::string_view key);

// Replaces the one marker a table text is known to carry (for example "%u" of
// "shader-count") with the value. A text is never used as a printf format: a
// translation with a stray marker cannot read arguments that do not exist.
std::string FillMarker(std::string_view text, std::string_view marker, std::string_view value);

class TextSystem final : public Rml::SystemInterface {
 public:
  int TranslateString(Rml::String& translated, const Rml::String& input) override;
};

}  // namespace quenmark::menu
