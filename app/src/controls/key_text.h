// Text rules of key lists, key chords and pad binding texts, shared by the
// configuration file, the controls screen and the controls input driver.
// Pure functions; nothing here keeps state.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "controls/config.h"

namespace quenmark::controls {

// Cuts at every comma (n commas give n + 1 pieces) and trims spaces.
std::vector<std::string> SplitKeys(std::string_view list);
// Joins with commas up to the last non-empty piece.
std::string JoinKeys(const std::vector<std::string>& pieces);
// Canonical chord: "Control+", "Shift+", "Alt+" in that order, then the key;
// "Ctrl" means "Control" and "NumpadEnter" becomes "Return".
std::string NormalizeKey(std::string_view key);
// Whether the chord's leading modifiers include the given one.
bool HasModifier(std::string_view chord, std::string_view modifier);
// A bare modifier against a chord holding it (either way round) in the list.
bool ModifierConflictInList(std::string_view key, std::string_view list);
bool HasModifierConflict(const std::array<std::string, kBindingCount>& lists, std::string_view key,
                         std::string_view further);
// Puts a key into one slot of one binding and takes it away from every other
// slot of the player. Out-of-range bindings or slots change nothing.
void SetKey(Player& player, size_t binding, size_t slot, const std::string& key);
// "F1", "F3", "F4", "F7", "F11" and "Backtick": kept by the program.
bool IsReservedKey(std::string_view key);

// "button:4096", "axis:1+", "axis:0-", or empty for no binding.
std::string FormatPadSource(const PadSource& source);
// Malformed texts give no binding (kind 0, code 0, sign +1). Ranges are left to
// Validate.
PadSource ParsePadSource(std::string_view text);

}  // namespace quenmark::controls
