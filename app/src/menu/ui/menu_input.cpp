// How the menu layer routes the window's key and mouse events, turns pad
// input into menu keys once per frame, and switches the hints between pad and
// keyboard texts.
#include <vantor/ui/virtual_key.h>

#include "controls/devices.h"
#include "diagnostics/channel.h"
#include "menu/ui/menu_ui.h"

namespace quenmark::menu {
namespace {

constexpr uint32_t kUiLane = 0;
constexpr int32_t kControlsPreviewPage = 6;

int KeyDownModifiers(const vantor::ui::KeyEvent& e) {
  return (e.ctrl ? Rml::Input::KM_CTRL : 0) | (e.shift ? Rml::Input::KM_SHIFT : 0);
}

int KeyUpModifiers(const vantor::ui::KeyEvent& e) {
  return KeyDownModifiers(e) | (e.alt ? Rml::Input::KM_ALT : 0);
}

}  // namespace

// Maps Windows virtual-key codes to RmlUi keys. The ranges rely on both sides counting without
// gaps: 67 is KI_A + 2, the C key. A code without a match gives KI_UNKNOWN, which the handlers do
// not pass on.
Rml::Input::KeyIdentifier RmlKeyFor(uint16_t key) {
  using namespace Rml::Input;
  switch (key) {
    case 8: return KI_BACK;
    case 9: return KI_TAB;
    case 13: return KI_RETURN;
    case 27: return KI_ESCAPE;
    case 32: return KI_SPACE;
    case 45: return KI_INSERT;
    case 46: return KI_DELETE;
    default: break;
  }
  constexpr KeyIdentifier kNavigation[] = {KI_PRIOR, KI_NEXT, KI_END, KI_HOME, KI_LEFT, KI_UP, KI_RIGHT, KI_DOWN};
  if (key >= 33 && key <= 40) return kNavigation[key - 33];
  if (key >= 48 && key <= 57) return static_cast<KeyIdentifier>(KI_0 + (key - 48));
  if (key >= 65 && key <= 90) return static_cast<KeyIdentifier>(KI_A + (key - 65));
  if (key >= 96 && key <= 105) return static_cast<KeyIdentifier>(KI_NUMPAD0 + (key - 96));
  if (key >= 112 && key <= 123) return static_cast<KeyIdentifier>(KI_F1 + (key - 112));
  return KI_UNKNOWN;
}

// The claims are tried in a fixed order: Capturing, the key prompt, the game-menu key, then an
// open menu. The first that applies ends the call, and a key none of them takes stays unhandled.
void Ui::OnKeyDown(vantor::ui::KeyEvent& e) {
  const uint16_t key = e.key_code();
  // Keys made from pad input are kept from the controls screen, so a pad press does not pass for a
  // keyboard key.
  if (controls_.document() && !injecting_pad_key_) controls_.OnKey(key, true, e.prev_state);
  if (Capturing()) {
    e.handled = true;
    return;
  }
  if (!injecting_pad_key_) SetPadHints(false);
  if (key_capture_) {
    e.handled = true;
    // A repeat from a key already held when the prompt appeared does not count as the answer.
    if (e.prev_state) return;
    if (key == 27) {
      // An empty text with a start time of 0 makes the wait look expired, so the next Draw
      // delivers an empty string.
      captured_key_.clear();
      capture_started_ = 0;
    } else {
      captured_key_ = vantor::ui::VirtualKeyToString(key);
    }
    return;
  }
  if (open_game_menu_ && !e.alt && key != 0 && key == vantor::ui::ParseVirtualKey(game_menu_key_)) {
    e.handled = true;
    // A held key repeats, but opens the menu only on its first press.
    if (!e.prev_state) open_game_menu_();
    return;
  }
  if (MenuShown() && !e.alt) {
    e.handled = true;
    if (const Rml::Input::KeyIdentifier rml = RmlKeyFor(key); rml != Rml::Input::KI_UNKNOWN) {
      // MenuShown is true only when a context exists, so context_ needs no test of its own.
      context_->ProcessKeyDown(rml, KeyDownModifiers(e));
    }
  }
}

void Ui::OnKeyUp(vantor::ui::KeyEvent& e) {
  const uint16_t key = e.key_code();
  if (controls_.document() && !injecting_pad_key_) controls_.OnKey(key, false, false);
  if (Capturing()) {
    // With the game menu open, releases stay unhandled here and below, so a key pressed before the
    // bar opened can still be seen going up elsewhere.
    e.handled = !game_menu_open;
    return;
  }
  if (open_game_menu_ && key != 0 && key == vantor::ui::ParseVirtualKey(game_menu_key_)) return;
  if (key_capture_) {
    e.handled = !game_menu_open;
    return;
  }
  if (!context_ || !MenuShown() || e.alt) return;
  e.handled = !game_menu_open;
  if (const Rml::Input::KeyIdentifier rml = RmlKeyFor(key); rml != Rml::Input::KI_UNKNOWN) {
    context_->ProcessKeyUp(rml, KeyUpModifiers(e));
  }
}

void Ui::OnMouseDown(vantor::ui::MouseEvent& e) {
  if (controls_.document()) controls_.OnMouseButton(e.button, true);
  if (Capturing()) {
    e.handled = true;
    return;
  }
  if (key_capture_) {
    bool on_dialog_button = false;
    if (context_) {
      context_->ProcessMouseMove(e.x, e.y, 0);
      for (Rml::Element* hover = context_->GetHoverElement(); hover; hover = hover->GetParentNode()) {
        // The click may land on the label inside the button, so the parents are searched for the
        // attribute set by ShowDialog.
        if (hover->HasAttribute("action")) on_dialog_button = true;
      }
    }
    if (on_dialog_button) {
      // The capture ends and the code runs on into the MenuShown branch, where this same click
      // presses the button.
      CancelKeyCapture();
    } else {
      // The capture waits for a key: the right button is its "clear", and any
      // other click (the prompt asks for one) leaves it waiting.
      e.handled = true;
      if (e.button == 2) captured_key_ = "RMB";
      return;
    }
  }
  if (MenuShown()) {
    e.handled = true;
    context_->ProcessMouseMove(e.x, e.y, 0);
    Rml::Element* focused = context_->GetFocusElement();
    // Buttons count from 1 here and from 0 in RmlUi: 1 becomes 0, the left one.
    if (e.button >= 1 && e.button <= 3) context_->ProcessMouseButtonDown(e.button - 1, 0);
    // A click on an empty part of a menu would focus its document, leaving
    // no row for the keys: the focus stays where it was. (Press handlers only
    // note their action, so the element is still there.)
    Rml::Element* now = context_->GetFocusElement();
    if (focused != nullptr && now != focused && now != nullptr && now == now->GetOwnerDocument() &&
        focused->GetOwnerDocument() == now) {
      focused->Focus();
    }
    return;
  }
  if (status_shown && context_) {
    context_->ProcessMouseMove(e.x, e.y, 0);
    Rml::Element* hover = context_->GetHoverElement();
    if (hover && hover->GetId() == "notice-action") {
      // Lets OnMouseUp pass on the release even though no menu is open; without it RmlUi would not
      // complete the click.
      notice_pressed_ = true;
      e.handled = true;
      context_->ProcessMouseMove(e.x, e.y, 0);
      if (e.button >= 1 && e.button <= 3) context_->ProcessMouseButtonDown(e.button - 1, 0);
    }
  }
}

void Ui::OnMouseMove(vantor::ui::MouseEvent& e) {
  if (controls_.document()) controls_.OnMouseMove(e.x, e.y, e.relative_x, e.relative_y);
  if (Capturing()) {
    e.handled = true;
    return;
  }
  // A mouse event may repeat the old position. It must not switch the hints back to the keyboard
  // or let the hovered button take the focus while the pad is in use.
  const bool moved = !pointer_seen_ || e.x != pointer_x_ || e.y != pointer_y_;
  pointer_seen_ = true;
  pointer_x_ = e.x;
  pointer_y_ = e.y;
  if (!moved) {
    e.handled = MenuShown();
    return;
  }
  SetPadHints(false);
  if (MenuShown()) {
    e.handled = true;
    context_->ProcessMouseMove(e.x, e.y, 0);
  } else if (status_shown && context_) {
    context_->ProcessMouseMove(e.x, e.y, 0);
  }
}

void Ui::OnMouseUp(vantor::ui::MouseEvent& e) {
  if (controls_.document()) controls_.OnMouseButton(e.button, false);
  if (Capturing()) {
    e.handled = !game_menu_open;
    return;
  }
  if (MenuShown() || (notice_pressed_ && context_)) {
    notice_pressed_ = false;
    e.handled = !game_menu_open;
    if (e.button >= 1 && e.button <= 3) context_->ProcessMouseButtonUp(e.button - 1, 0);
  }
}

void Ui::OnMouseWheel(vantor::ui::MouseEvent& e) {
  if (Capturing()) {
    e.handled = true;
    return;
  }
  if (MenuShown()) {
    e.handled = true;
    // One wheel notch is 120; turned away from the user it gives -1, which RmlUi takes as
    // scrolling up.
    context_->ProcessMouseWheel(Rml::Vector2f(0.0f, static_cast<float>(e.scroll_y) / -120.0f), 0);
  }
}

void Ui::InjectPadKey(uint16_t virtual_key) {
  SetPadHints(true);
  // While the flag is set, OnKeyDown leaves the pad hints on.
  injecting_pad_key_ = true;
  const auto key = static_cast<vantor::ui::VirtualKey>(virtual_key);
  vantor::ui::KeyEvent down(nullptr, key, 1, false, false, false, false, false);
  OnKeyDown(down);
  vantor::ui::KeyEvent up(nullptr, key, 1, true, false, false, false, false);
  OnKeyUp(up);
  injecting_pad_key_ = false;
}

void Ui::PollInput() {
  incidents::SetLaneBusy(kUiLane, true);
  incidents::MarkProgress(kUiLane);
  if (initialized_) {
    if (frame_hook) frame_hook();
    const bool focus = input_focus ? input_focus() : true;
    controls::DeviceMonitor& monitor = controls::DeviceMonitor::Get();
    monitor.Refresh(controls::InputBackend(), focus);
    controls_.Update(focus);
    RefreshStatus();
    if (!Capturing()) {
      const bool allow_sticks = !(controls_.document() && controls_.page() == kControlsPreviewPage);
      // Polled even when no menu is shown, because the chord set by EnableGameMenu belongs to the
      // same navigator.
      pad_navigator_.Poll(monitor.Snapshot(), focus && MenuShown(), [this](uint16_t key) { InjectPadKey(key); },
                          allow_sticks);
    }
  }
  incidents::MarkProgress(kUiLane);
  incidents::SetLaneBusy(kUiLane, false);
}

void Ui::SetPadHints(bool pad) {
  // Called for key presses and mouse movements alike, so the texts are rewritten only on a real
  // change.
  if (pad == pad_hints_) return;
  pad_hints_ = pad;
  panel_.ShowHints(pad);
  controls_.UpdateHints(pad);
  setup_screen_.UpdateHints(pad);
  if (game_menu_open && game_menu_document_) {
    if (Rml::Element* hint = game_menu_document_->GetElementById("overlay-close-hint")) {
      hint->SetInnerRML(TextForKey(pad ? "close-pad" : "close-key"));
    }
  }
}

}  // namespace quenmark::menu
