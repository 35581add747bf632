// Capturing a new binding from the keyboard and the mouse: the start of a
// capture, the input handlers that turn raw input into key texts, and the
// test that accepts or refuses a text.
#include <cstdlib>

#include "controls/key_text.h"
#include "menu/controls/controls.h"
#include "menu/texts.h"
#include "vantor/cvar.h"
#include "vantor/ui/virtual_key.h"

namespace quenmark::menu {
namespace {
// Turns raw keyboard and mouse input into the key text of a binding. StartBinding arms capture_
// with a target; the handlers keep track of held keys and buttons at all times, but pass a text to
// Capture only while a keyboard target is listening. Capture refuses reserved and conflicting
// texts and hands the rest to capture_. Nothing is saved here: the per-frame step takes the
// result.
constexpr uint16_t kEscape = 27;
constexpr uint16_t kDelete = 46;
constexpr uint16_t kShift = 16;
constexpr uint16_t kControl = 17;
constexpr uint16_t kAlt = 18;
constexpr int32_t kMotionThreshold = 6;
// Mouse motion can be bound only to bindings 12 to 19, the rows of the sticks page.
constexpr uint64_t kFirstStickDirection = 12;
constexpr uint64_t kLastStickDirection = 19;
}  // namespace

void Controls::StartBinding(int64_t binding, int64_t slot) {
  if (!inventory_ || binding < 0 || binding >= static_cast<int64_t>(controls::kBindingCount)) return;
  const controls::Device* device = SelectedDevice();
  if (!device) return;
  controls::CaptureTarget target;
  target.player = player_;
  target.binding = static_cast<uint64_t>(binding);
  target.slot = static_cast<uint64_t>(slot);
  target.keyboard = device->keyboard;
  target.device = device->id;
  // The instance is kept besides the id so that StepCapture can cancel when the device behind the
  // same id has changed.
  target.instance = device->instance;
  capture_.Start(std::move(target));
  pending_modifier_.clear();
  status_.clear();
  ShowCaptureState();
  if (context_) {
    // Moves the pointer off the page and releases Return and the left button for RmlUi, so no
    // element stays hovered or pressed during the capture.
    context_->ProcessMouseMove(-1, -1, 0);
    context_->ProcessKeyUp(Rml::Input::KI_RETURN, 0);
    context_->ProcessMouseButtonUp(0, 0);
  }
}

void Controls::OnKey(uint16_t key, bool down, bool repeat) {
  if (key == 0) return;
  // Must come before the early returns: StepCapture waits for this set to be empty, so releases
  // count in every state.
  if (down) {
    held_keys_.insert(key);
  } else {
    held_keys_.erase(key);
  }
  const int32_t state = capture_.state;
  if ((state != controls::KeyCapture::kWaitingForRelease && state != controls::KeyCapture::kListening) || repeat) {
    return;
  }
  // Escape and Delete also work while waiting for the release and for pad targets, so they are
  // tested before the keyboard condition.
  if (down && key == kEscape) {
    capture_.Cancel();
    return;
  }
  if (down && key == kDelete) {
    capture_.Clear();
    return;
  }
  if (state != controls::KeyCapture::kListening || !capture_.target.keyboard) return;
  // A modifier is bound alone only on its release. Shift down and up captures Shift; Shift down,
  // then F, captures the combination and clears the pending text, so releasing Shift adds nothing.
  if (key >= kShift && key <= kAlt) {
    if (down) {
      pending_modifier_ = vantor::ui::VirtualKeyToString(key);
    } else if (!pending_modifier_.empty()) {
      Capture(std::exchange(pending_modifier_, {}));
    }
    return;
  }
  if (!down) return;
  const std::string name = vantor::ui::VirtualKeyToString(key);
  if (name.empty()) return;
  std::string text;
  // The fixed order gives one text per combination, whichever modifier was pressed first.
  if (held_keys_.count(kControl)) text += "Control+";
  if (held_keys_.count(kShift)) text += "Shift+";
  if (held_keys_.count(kAlt)) text += "Alt+";
  pending_modifier_.clear();
  Capture(text + name);
}

void Controls::OnMouseButton(uint32_t button, bool down) {
  if (button < 1 || button > 5) return;
  if (!down) {
    held_buttons_ &= ~(1u << button);
    return;
  }
  held_buttons_ |= 1u << button;
  static constexpr const char* kNames[] = {"", "LMB", "RMB", "MMB", "X1MB", "X2MB"};
  if (capture_.state == controls::KeyCapture::kListening && capture_.target.keyboard) Capture(kNames[button]);
}

void Controls::OnMouseMove(int32_t x, int32_t y, float dx, float dy) {
  if (!mouse_origin_set_) {
    mouse_origin_set_ = true;
    mouse_origin_x_ = x;
    mouse_origin_y_ = y;
    return;
  }
  double mx = dx, my = dy;
  // Without a relative movement the distance from the previous position is used.
  if (dx == 0.f && dy == 0.f) {
    mx = x - mouse_origin_x_;
    my = y - mouse_origin_y_;
  }
  mouse_origin_x_ = x;
  mouse_origin_y_ = y;
  const controls::CaptureTarget& t = capture_.target;
  if (capture_.state != controls::KeyCapture::kListening || !t.keyboard || t.binding < kFirstStickDirection ||
      t.binding > kLastStickDirection) {
    return;
  }
  const double ax = std::abs(mx), ay = std::abs(my);
  // Each event is judged alone, as the origin moves along: two steps of 4 capture nothing, one of
  // 6 does. Equal distances count as vertical.
  if (std::max(ax, ay) < kMotionThreshold) return;
  if (ax > ay) {
    Capture(mx < 0 ? "MouseLeft" : "MouseRight");
  } else {
    Capture(my < 0 ? "MouseUp" : "MouseDown");
  }
}

void Controls::ShowError(const std::string& text) {
  status_ = text;
  if (!document_) return;
  if (Rml::Element* line = document_->GetElementById("controls-status")) {
    line->SetInnerRML(EscapeRml(status_));
    line->SetClass("error", true);
  }
}

void Controls::Capture(const std::string& text) {
  // The reserved test looks at the last part only: "Control+Shift+F" is tested as "F". A refused
  // text leaves the capture listening.
  const size_t plus = text.rfind('+');
  const std::string key = plus == std::string::npos ? text : text.substr(plus + 1);
  if (controls::IsReservedKey(key) || key == menu_key_) {
    ShowError(TextForKey("c-reserved"));
    return;
  }
  const controls::CaptureTarget& t = capture_.target;
  if (t.player >= controls::kPlayerCount) return;
  // The conflict test needs the new key in place, so it is set in a copy and config_ stays
  // unchanged.
  controls::Player copy = config_.players[t.player];
  controls::SetKey(copy, t.binding, t.slot, text);
  if (controls::HasModifierConflict(copy.keys, text, vantor::cvar::GetFlagByName("keybind_guide"))) {
    ShowError(TextForKey("c-modifier-conflict"));
    return;
  }
  capture_.Accept(controls::CaptureInput{{}, text});
}

}  // namespace quenmark::menu
