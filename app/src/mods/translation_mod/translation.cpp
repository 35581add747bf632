/*
 * Decides once whether translation is active and keeps the mod for the text hooks. Initialize runs
 * LoadConfiguredMod, which takes the folder name from the setting, checks it and the game
 * language, and calls LoadMod. The hooks then read the two globals without a lock, so Initialize
 * must have finished first.
 */
#include "mods/translation_mod/translation.h"

#include <mutex>
#include <string>

#include <vantor/cvar.h>
#include <vantor/logging.h>
#include <vantor/string_util.h>

#include "logging/log_text.h"
#include "mods/translation_mod/translation_settings.h"

namespace quenmark::translation {
namespace {

constexpr uint32_t kEnglish = 1;

ModInfo loaded_mod;
bool translation_active = false;

}  // namespace

bool LoadConfiguredMod(const std::filesystem::path& mods_dir, ModInfo& mod) {
  auto* log = vantor::GetLoggerRaw(vantor::RegisterLogCategory("core"));
  const std::string value = TranslationModSetting();
  if (value.empty()) return false;
  if (!IsValidModFolderName(value)) {
    // The value failed the check and may hold control characters, so it is escaped; later messages
    // print it as it is, since only letters, digits, "_" and "-" remain.
    if (log) log->error("[translation] invalid mod folder name: {}", EscapeControls(value));
    return false;
  }
  if (vantor::cvar::Query<uint32_t>("user_language") != kEnglish) {
    if (log) log->error("[translation] {} requires English as the game language; original texts retained", value);
    return false;
  }
  const std::filesystem::path folder = mods_dir / value;
  std::string error;
  if (!LoadMod(folder, mod, error)) {
    if (log) log->error("[translation] cannot load {}: {}", value, EscapeControls(error));
    return false;
  }
  if (log) {
    log->info("[translation] loaded {} ({}) with {} text IDs from {}; restart required for changes",
              EscapeControls(mod.name), mod.id, mod.texts.size(),
              EscapeControls(vantor::path_to_utf8(folder)));
  }
  // A mod without texts is loaded and logged but leaves the hooks inactive.
  return !mod.texts.empty();
}

void Initialize(const std::filesystem::path& mods_dir) {
  static std::once_flag once;
  std::call_once(once, [&] { translation_active = LoadConfiguredMod(mods_dir, loaded_mod); });
}

const ModInfo& LoadedMod() { return loaded_mod; }

bool TranslationActive() { return translation_active; }

}  // namespace quenmark::translation
