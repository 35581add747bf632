/*
 * Turns key lists, chords and pad sources into text and back. Key comparisons depend on
 * NormalizeKey giving equal chords one spelling, and the editing functions split a list, change
 * its pieces and join it again. A slot is a position in that list, so empty pieces in the middle
 * carry meaning.
 */
#include "controls/key_text.h"

#include <charconv>
#include <limits>

namespace quenmark::controls {
namespace {

constexpr std::array<std::string_view, 3> kModifiers = {"Control", "Shift", "Alt"};

std::string_view TrimSpaces(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

}  // namespace

std::vector<std::string> SplitKeys(std::string_view list) {
  std::vector<std::string> pieces;
  // The piece after the last comma is always added, so an empty list gives one empty piece, never
  // none.
  for (;;) {
    size_t comma = list.find(',');
    pieces.emplace_back(TrimSpaces(list.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return pieces;
}

std::string JoinKeys(const std::vector<std::string>& pieces) {
  // Only trailing empties go: {"", "B", ""} becomes ",B", which keeps B in slot 1.
  size_t end = pieces.size();
  while (end > 0 && pieces[end - 1].empty()) --end;
  std::string joined;
  for (size_t i = 0; i < end; ++i) {
    if (i > 0) joined += ',';
    joined += pieces[i];
  }
  return joined;
}

std::string NormalizeKey(std::string_view key) {
  // Flags instead of text make order and repeats irrelevant: "Shift+Ctrl+A" and "Ctrl+Shift+A"
  // both give "Control+Shift+A".
  bool control = false, shift = false, alt = false;
  while (!key.empty()) {
    size_t plus = key.find('+');
    if (plus == std::string_view::npos) break;
    std::string_view part = key.substr(0, plus);
    if (part == "Ctrl" || part == "Control") {
      control = true;
    } else if (part == "Shift") {
      shift = true;
    } else if (part == "Alt") {
      alt = true;
    } else {
      // An unknown prefix ends the scan, and the rest is kept as the key, pluses included.
      break;
    }
    key.remove_prefix(plus + 1);
  }
  std::string result;
  if (control) result += "Control+";
  if (shift) result += "Shift+";
  if (alt) result += "Alt+";
  result += (!key.empty() && key == "NumpadEnter") ? std::string_view("Return") : key;
  return result;
}

bool HasModifier(std::string_view chord, std::string_view modifier) {
  for (;;) {
    size_t plus = chord.find('+');
    // The last part is the key itself and never counts, so a bare "Shift" does not have the
    // modifier Shift.
    if (plus == std::string_view::npos) return false;
    std::string_view part = chord.substr(0, plus);
    if (part != "Alt" && part != "Shift" && part != "Control") return false;
    if (part == modifier) return true;
    chord.remove_prefix(plus + 1);
  }
}

// Expects key in canonical form, as HasModifierConflict passes it. "Shift" conflicts with
// "Shift+A" in either direction, but "Shift" against "Shift" does not.
bool ModifierConflictInList(std::string_view key, std::string_view list) {
  for (const std::string& raw : SplitKeys(list)) {
    std::string piece = NormalizeKey(raw);
    for (std::string_view m : kModifiers) {
      if (key == m && HasModifier(piece, m)) return true;
      if (piece == m && HasModifier(key, m)) return true;
    }
  }
  return false;
}

bool HasModifierConflict(const std::array<std::string, kBindingCount>& lists, std::string_view key,
                         std::string_view further) {
  std::string canonical = NormalizeKey(key);
  if (ModifierConflictInList(canonical, further)) return true;
  for (const std::string& list : lists) {
    if (ModifierConflictInList(canonical, list)) return true;
  }
  return false;
}

void SetKey(Player& player, size_t binding, size_t slot, const std::string& key) {
  if (binding >= kBindingCount) return;
  std::vector<std::string> pieces = SplitKeys(player.keys[binding]);
  // At least two slots are open: a binding with one key accepts slots 0 and 1, one with three keys
  // accepts 0 to 2.
  if (slot >= std::max<size_t>(2, pieces.size())) return;
  if (!key.empty()) {
    std::string canonical = NormalizeKey(key);
    for (std::string& list : player.keys) {
      std::vector<std::string> other = SplitKeys(list);
      for (std::string& piece : other) {
        // Compares canonical forms, so setting "Control+A" also removes "Ctrl+A".
        if (NormalizeKey(piece) == canonical) piece.clear();
      }
      list = JoinKeys(other);
    }
  }
  // Split again because the loop may have changed this very list. Moving "B" to slot 0 of "A,B"
  // first leaves "A", then gives "B".
  pieces = SplitKeys(player.keys[binding]);
  if (pieces.size() < slot + 1) pieces.resize(slot + 1);
  // An empty key just clears the slot: slot 0 of "A,B" becomes ",B".
  pieces[slot] = key;
  player.keys[binding] = JoinKeys(pieces);
}

bool IsReservedKey(std::string_view key) {
  return key == "F1" || key == "F3" || key == "F4" || key == "F7" || key == "F11" || key == "Backtick";
}

std::string FormatPadSource(const PadSource& source) {
  switch (source.kind) {
    case kPadButton:
      return "button:" + std::to_string(source.code);
    case kPadAxis:
      return "axis:" + std::to_string(source.code) + (source.sign < 0 ? "-" : "+");
    default:
      return {};
  }
}

PadSource ParsePadSource(std::string_view text) {
  const PadSource none{};
  PadSource result;
  std::string_view number;
  if (text.size() > 4 && text.starts_with("axis:")) {
    result.kind = kPadAxis;
    number = text.substr(5);
    if (number.empty()) return none;
    char last = number.back();
    if (last == '+') {
      result.sign = 1;
    } else if (last == '-') {
      result.sign = -1;
    } else {
      return none;
    }
    number.remove_suffix(1);
  } else if (text.size() > 6 && text.starts_with("button:")) {
    result.kind = kPadButton;
    number = text.substr(7);
  } else {
    return none;
  }
  // A leading minus is accepted, so "axis:-1+" parses with code -1.
  size_t digits = number.starts_with('-') ? 1 : 0;
  if (number.size() <= digits) return none;
  for (size_t i = digits; i < number.size(); ++i) {
    if (number[i] < '0' || number[i] > '9') return none;
  }
  int32_t value = 0;
  auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
  // Catches numbers too large for 32 bits, which pass the digit check.
  if (error != std::errc() || end != number.data() + number.size()) return none;
  result.code = value;
  return result;
}

}  // namespace quenmark::controls
