// The keyboard-and-mouse profile the program hands over, and the mouse-camera
// calls of the module libraries' hook.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

namespace vantor::input::mnk {

// Binding order of the 24 key lists: A, B, X, Y, left shoulder, right shoulder,
// left trigger, right trigger, left stick press, right stick press, Start,
// Back, left stick up, down, left, right, right stick up, down, left, right,
// D-pad up, down, left, right.
inline constexpr size_t kBindingCount = 24;

struct Profile {
  bool active = false;
  bool mouse = true;  // mouse motion turns the right stick (the camera)
  int32_t player = 0;
  double sensitivity = 1.0;
  std::array<std::string, kBindingCount> keys{};
};

// Replaces the profile the driver reads; null returns to the built-in one
// (the default key lists, active, mouse on).
void SetProfile(std::shared_ptr<const Profile> profile);
// The profile in use (never null).
std::shared_ptr<const Profile> GetProfile();
// The built-in profile: "Space", "E,Backspace", "LMB,J", ... with the mouse
// directions on the right stick.
const Profile& DefaultProfile();

// The mouse-camera hook calls this once per pass; while it keeps calling,
// mouse motion turns the camera directly and no longer the right stick.
void NoteMouseCameraHook();
bool MouseCameraHookActive();
// Mouse motion accumulated since the previous take (window pixels, y down);
// the motion taken is consumed.
void TakeMouseCameraDelta(float& dx, float& dy);
// The profile's sensitivity.
double MouseCameraSensitivity();

}  // namespace vantor::input::mnk
