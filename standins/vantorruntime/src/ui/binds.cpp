/*
 * Keeps a table of named key bindings and runs the matching action when a key event arrives.
 * Registration parses a key text into a chord, with a configured flag of the same name taking
 * precedence over the default. One mutex guards the table, and actions are called after it is
 * released.
 */
#include "vantor/ui/binds.h"

#include <mutex>

#include "vantor/cvar.h"

namespace vantor::ui {
namespace {

struct Bind {
  std::string name;
  std::string key;
  std::string description;
  KeyChord chord;
  // Shared so that an action being run survives its binding being replaced or removed meanwhile.
  std::shared_ptr<std::function<void()>> action;
};

std::mutex& BindsMutex() {
  static std::mutex mutex;
  return mutex;
}

std::vector<Bind>& Binds() {
  static std::vector<Bind> binds;
  return binds;
}

}  // namespace

std::optional<KeyChord> ParseKeyChord(std::string_view text) {
  KeyChord chord;
  while (true) {
    size_t plus = text.find('+');
    // A final plus is the key itself: "Ctrl++" sets ctrl, then leaves "+" as the key.
    if (plus == std::string_view::npos || plus + 1 == text.size()) break;
    std::string_view part = text.substr(0, plus);
    if (part == "Control" || part == "Ctrl") {
      chord.ctrl = true;
    } else if (part == "Shift") {
      chord.shift = true;
    } else if (part == "Alt") {
      chord.alt = true;
    } else {
      // An unknown prefix stays in the text, so the key parser judges the whole remainder.
      break;
    }
    text.remove_prefix(plus + 1);
  }
  chord.key = ParseVirtualKey(text);
  if (chord.key == 0) return std::nullopt;
  return chord;
}

bool RegisterBind(std::string_view name, std::string_view default_key, std::string_view description,
                  std::function<void()> action) {
  std::string key(default_key);
  if (cvar::GetFlagInfo(name)) {
    std::string configured = cvar::GetFlagByName(name);
    if (!configured.empty()) key = configured;
  }
  auto chord = ParseKeyChord(key);
  // An unparsable key changes nothing; an earlier binding of that name stays.
  if (!chord) return false;
  std::lock_guard lock(BindsMutex());
  auto& binds = Binds();
  for (Bind& bind : binds) {
    // Names are unique: registering again replaces the entry in its place, which keeps its rank in
    // matching.
    if (bind.name == name) {
      bind = {std::string(name), key, std::string(description), *chord,
              std::make_shared<std::function<void()>>(std::move(action))};
      return true;
    }
  }
  binds.push_back({std::string(name), key, std::string(description), *chord,
                   std::make_shared<std::function<void()>>(std::move(action))});
  return true;
}

void UnregisterBind(std::string_view name) {
  std::lock_guard lock(BindsMutex());
  auto& binds = Binds();
  std::erase_if(binds, [&](const Bind& bind) { return bind.name == name; });
}

std::vector<BindInfo> ListBinds() {
  std::lock_guard lock(BindsMutex());
  std::vector<BindInfo> out;
  for (const Bind& bind : Binds()) out.push_back({bind.name, bind.key, bind.description});
  return out;
}

bool ProcessKeyEvent(KeyEvent& e) {
  std::shared_ptr<std::function<void()>> action;
  {
    std::lock_guard lock(BindsMutex());
    for (const Bind& bind : Binds()) {
      // A modifier bound as the key itself is held while it is pressed.
      bool ctrl = bind.chord.ctrl == e.ctrl || bind.chord.key == 0x11;
      bool shift = bind.chord.shift == e.shift || bind.chord.key == 0x10;
      bool alt = bind.chord.alt == e.alt || bind.chord.key == 0x12;
      // Modifiers must match exactly, and the first match in table order wins.
      if (bind.chord.key == e.key_code() && ctrl && shift && alt) {
        action = bind.action;
        break;
      }
    }
  }
  if (!action) return false;
  // Events with prev_state set are also marked handled, but do not run the action again.
  e.handled = true;
  // The action runs outside the lock, so it may register or remove bindings.
  if (!e.prev_state && *action) (*action)();
  return true;
}

}  // namespace vantor::ui
