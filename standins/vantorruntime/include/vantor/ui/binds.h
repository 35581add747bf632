// Key bindings: a name, a key chord such as "F3" or "Alt+F4", a description and
// an action run on the UI thread when the chord is pressed.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vantor/ui/ui_event.h"

namespace vantor::ui {

struct KeyChord {
  uint16_t key = 0;
  bool ctrl = false;
  bool shift = false;
  bool alt = false;
};

// Parses "Control+Shift+Alt+Key" (modifiers in any order; "Ctrl" means
// Control); none when the key part is no key.
std::optional<KeyChord> ParseKeyChord(std::string_view text);

struct BindInfo {
  std::string name;
  std::string key;  // the chord text in use
  std::string description;
};

// Registers (or replaces) the binding. When a setting of the same name is
// registered, its text is the chord, otherwise the default. False when the
// chord text names no key (the binding is not registered then).
bool RegisterBind(std::string_view name, std::string_view default_key, std::string_view description,
                  std::function<void()> action);
// Removing a binding that was never registered is harmless.
void UnregisterBind(std::string_view name);
std::vector<BindInfo> ListBinds();

// A key press that matches a binding's chord (modifiers exactly as held) runs
// its action, is marked handled and answers true. Auto-repeats are consumed
// without running the action again.
bool ProcessKeyEvent(KeyEvent& e);

}  // namespace vantor::ui
