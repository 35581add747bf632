/*
 * Holds the text of the "translation_mod" setting and registers it with the settings registry. The
 * registry's set and get callbacks and TranslationModSetting share one mutex-guarded string.
 */
#include "mods/translation_mod/translation_settings.h"

#include <mutex>
#include <string_view>

#include <vantor/cvar.h>

namespace quenmark::translation {
namespace {

struct Value {
  std::mutex mutex;
  std::string text;
};

// Built on first use, so the callbacks work even during static initialization, whatever order the
// program's globals are constructed in.
Value& Storage() {
  static Value value;
  return value;
}

vantor::cvar::FlagEntry MakeEntry() {
  vantor::cvar::FlagEntry entry;
  entry.name = "translation_mod";
  entry.type = vantor::cvar::FlagType::kString;
  entry.category = "Mods";
  entry.description =
      "Translation mod folder under mods/ in the active data folder; empty disables it. Requires restart and English "
      "game language.";
  entry.set = [](std::string_view text) {
    Value& value = Storage();
    std::lock_guard lock(value.mutex);
    value.text.assign(text);
    return true;
  };
  entry.get = [] { return TranslationModSetting(); };
  entry.notify = [](std::string_view) {};
  return entry;
}

// Registration happens as this global is constructed, before main runs.
vantor::cvar::FlagRegistrar registrar =
    vantor::cvar::FlagRegistrar(MakeEntry()).lifecycle(vantor::cvar::Lifecycle::kRequiresRestart);

}  // namespace

std::string TranslationModSetting() {
  Value& value = Storage();
  std::lock_guard lock(value.mutex);
  return value.text;
}

}  // namespace quenmark::translation
