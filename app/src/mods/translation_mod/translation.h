// The translation mod of this process: loaded once at start-up from the
// setting "translation_mod", before the title runs, and only read afterwards.
#pragma once

#include <filesystem>

#include <vantor/ppc_context.h>

#include "mods/translation_mod/mod_loader.h"

namespace quenmark::translation {

// Loads the mod named by "translation_mod" from mods_dir (English game
// language required). Runs once per process; later calls do nothing.
void Initialize(const std::filesystem::path& mods_dir);

// Initialize's work without the once-only guard and into the given mod: the
// steps up to the loaded line. Answers whether the mod makes translation
// active (it has at least one text).
bool LoadConfiguredMod(const std::filesystem::path& mods_dir, ModInfo& mod);

// The loaded mod (empty until Initialize loaded one).
const ModInfo& LoadedMod();
// Whether the text hooks replace texts: a mod with at least one text is loaded.
bool TranslationActive();

// The hook bound at the title's routine that reads a resource's data: inside a
// text-table load it hands the title a rebuilt copy of the table.
void ReplaceRead(PPCContext& ctx, uint8_t* base);

}  // namespace quenmark::translation

// The hook bound at the title's routine that loads a resource by id.
PPC_EXTERN_FUNC(sub_8264E3A8);
