// The setting "translation_mod": the mod folder under mods/ to load at start.
#pragma once

#include <string>

namespace quenmark::translation {

// A copy of the setting's current text (empty: no mod).
std::string TranslationModSetting();

}  // namespace quenmark::translation
