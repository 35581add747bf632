// Keys in Windows virtual-key numbering, and their names as key lists and
// bindings write them ("Space", "Return", "Numpad8", "Backtick", "F1", ...).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vantor::ui {

enum class VirtualKey : uint16_t {
  kNone = 0x00,
  kLButton = 0x01,
  kRButton = 0x02,
  kMButton = 0x04,
  kXButton1 = 0x05,
  kXButton2 = 0x06,
  kBack = 0x08,
  kTab = 0x09,
  kClear = 0x0C,
  kReturn = 0x0D,
  kShift = 0x10,
  kControl = 0x11,
  kMenu = 0x12,  // Alt
  kPause = 0x13,
  kCapital = 0x14,
  kEscape = 0x1B,
  kSpace = 0x20,
  kPrior = 0x21,
  kNext = 0x22,
  kEnd = 0x23,
  kHome = 0x24,
  kLeft = 0x25,
  kUp = 0x26,
  kRight = 0x27,
  kDown = 0x28,
  kSnapshot = 0x2C,
  kInsert = 0x2D,
  kDelete = 0x2E,
  k0 = 0x30,
  k9 = 0x39,
  kA = 0x41,
  kZ = 0x5A,
  kLWin = 0x5B,
  kRWin = 0x5C,
  kApps = 0x5D,
  kNumpad0 = 0x60,
  kNumpad9 = 0x69,
  kMultiply = 0x6A,
  kAdd = 0x6B,
  kSeparator = 0x6C,
  kSubtract = 0x6D,
  kDecimal = 0x6E,
  kDivide = 0x6F,
  kF1 = 0x70,
  kF2 = 0x71,
  kF3 = 0x72,
  kF4 = 0x73,
  kF11 = 0x7A,
  kF12 = 0x7B,
  kF24 = 0x87,
  kNumLock = 0x90,
  kScroll = 0x91,
  kLShift = 0xA0,
  kRShift = 0xA1,
  kLControl = 0xA2,
  kRControl = 0xA3,
  kLMenu = 0xA4,
  kRMenu = 0xA5,
  kOem1 = 0xBA,       // ;
  kOemPlus = 0xBB,    // =
  kOemComma = 0xBC,   // ,
  kOemMinus = 0xBD,   // -
  kOemPeriod = 0xBE,  // .
  kOem2 = 0xBF,       // /
  kOem3 = 0xC0,       // `
  kOem4 = 0xDB,       // [
  kOem5 = 0xDC,       // backslash
  kOem6 = 0xDD,       // ]
  kOem7 = 0xDE,       // '
};

// The virtual-key code of a key name (letters compared without regard to case;
// "Ctrl", "Enter", "Esc" and "NumpadEnter" are accepted as well), 0 for a name
// that is no key.
uint16_t ParseVirtualKey(std::string_view name);
// The key's name, the empty text for a key without a name. Every name given
// here parses back to the same code.
std::string VirtualKeyToString(uint16_t virtual_key);
inline std::string VirtualKeyToString(VirtualKey key) { return VirtualKeyToString(static_cast<uint16_t>(key)); }

}  // namespace vantor::ui
