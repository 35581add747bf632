/*
 * Translates between 16-bit virtual key codes and readable key names in both directions. Digits,
 * letters, numpad digits and function keys are computed from their code ranges, and the remaining
 * keys come from a shared table that both directions search. A second table holds extra spellings
 * that parsing accepts but formatting does not produce. Unknown input gives 0 when parsing and an
 * empty string when formatting, and a name that formatting returns parses back to the same code.
 */
#include "vantor/ui/virtual_key.h"

#include <array>
#include <cctype>

namespace vantor::ui {
namespace {

struct KeyName {
  uint16_t code;
  const char* name;
};

// One name per key; ParseVirtualKey also accepts the aliases below.
constexpr KeyName kNamedKeys[] = {
    {0x01, "LMB"},        {0x02, "RMB"},          {0x04, "MMB"},          {0x05, "X1MB"},
    {0x06, "X2MB"},       {0x08, "Backspace"},    {0x09, "Tab"},          {0x0C, "Clear"},
    {0x0D, "Return"},     {0x10, "Shift"},        {0x11, "Control"},      {0x12, "Alt"},
    {0x13, "Pause"},      {0x14, "CapsLock"},     {0x1B, "Escape"},       {0x20, "Space"},
    {0x21, "PageUp"},     {0x22, "PageDown"},     {0x23, "End"},          {0x24, "Home"},
    {0x25, "Left"},       {0x26, "Up"},           {0x27, "Right"},        {0x28, "Down"},
    {0x2C, "PrintScreen"}, {0x2D, "Insert"},      {0x2E, "Delete"},       {0x5B, "LWin"},
    {0x5C, "RWin"},       {0x5D, "Menu"},         {0x6A, "NumpadMultiply"}, {0x6B, "NumpadAdd"},
    {0x6C, "NumpadSeparator"}, {0x6D, "NumpadSubtract"}, {0x6E, "NumpadDecimal"}, {0x6F, "NumpadDivide"},
    {0x90, "NumLock"},    {0x91, "ScrollLock"},   {0xA0, "LShift"},       {0xA1, "RShift"},
    {0xA2, "LControl"},   {0xA3, "RControl"},     {0xA4, "LAlt"},         {0xA5, "RAlt"},
    {0xBA, "Semicolon"},  {0xBB, "Equals"},       {0xBC, "Comma"},        {0xBD, "Minus"},
    {0xBE, "Period"},     {0xBF, "Slash"},        {0xC0, "Backtick"},     {0xDB, "LeftBracket"},
    {0xDC, "Backslash"},  {0xDD, "RightBracket"}, {0xDE, "Apostrophe"},
};

// Only parsing reads these, so "Enter" gives 0x0D while 0x0D is written back as "Return".
constexpr KeyName kAliases[] = {
    {0x11, "Ctrl"}, {0x0D, "Enter"}, {0x0D, "NumpadEnter"}, {0x1B, "Esc"},
};

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The cast matters because std::tolower is undefined for negative values, which a plain char
    // can hold for non-ASCII bytes.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Decimal number of at most two digits without sign, or -1.
int SmallNumber(std::string_view text) {
  // The length limit makes "F100" fail here and also keeps the value at 99 or below.
  if (text.empty() || text.size() > 2) return -1;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return -1;
    value = value * 10 + (c - '0');
  }
  return value;
}

bool StartsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && EqualsIgnoringCase(text.substr(0, prefix.size()), prefix);
}

}  // namespace

uint16_t ParseVirtualKey(std::string_view name) {
  if (name.empty()) return 0;
  // A one-character name is a digit or letter whose code is its uppercase ASCII value, so "f"
  // gives 0x46 and not a function key.
  if (name.size() == 1) {
    unsigned char c = static_cast<unsigned char>(name[0]);
    if (c >= '0' && c <= '9') return c;
    if (std::isalpha(c)) return static_cast<uint16_t>(std::toupper(c));
  }
  for (const KeyName& key : kNamedKeys) {
    if (EqualsIgnoringCase(name, key.name)) return key.code;
  }
  for (const KeyName& key : kAliases) {
    if (EqualsIgnoringCase(name, key.name)) return key.code;
  }
  // Names such as "NumpadAdd" were already found in the tables, so only a single digit is left to
  // accept: "Numpad7" gives 0x60 + 7 = 0x67.
  if (StartsWithIgnoringCase(name, "Numpad")) {
    std::string_view rest = name.substr(6);
    if (rest.size() == 1 && rest[0] >= '0' && rest[0] <= '9') return static_cast<uint16_t>(0x60 + (rest[0] - '0'));
  }
  if (name.size() >= 2 && (name[0] == 'F' || name[0] == 'f')) {
    int n = SmallNumber(name.substr(1));
    // "F12" gives 0x70 + 12 - 1 = 0x7B. The test of name[1] rejects a leading zero, so "F01" is
    // not taken for F1.
    if (n >= 1 && n <= 24 && name[1] != '0') return static_cast<uint16_t>(0x70 + n - 1);
  }
  return 0;
}

std::string VirtualKeyToString(uint16_t virtual_key) {
  if ((virtual_key >= 0x30 && virtual_key <= 0x39) || (virtual_key >= 0x41 && virtual_key <= 0x5A)) {
    return std::string(1, static_cast<char>(virtual_key));
  }
  // Appending to a named string (rather than "literal" + temporary) keeps g++ 12's
  // optimiser from raising a false -Wrestrict at -O3.
  if (virtual_key >= 0x60 && virtual_key <= 0x69) {
    std::string name = "Numpad";
    name += std::to_string(virtual_key - 0x60);
    return name;
  }
  if (virtual_key >= 0x70 && virtual_key <= 0x87) {
    std::string name = "F";
    // The inverse of the parsing step: 0x87 - 0x70 + 1 gives "F24".
    name += std::to_string(virtual_key - 0x70 + 1);
    return name;
  }
  for (const KeyName& key : kNamedKeys) {
    if (key.code == virtual_key) return key.name;
  }
  return {};
}

}  // namespace vantor::ui
