/*
 * Holds the process-wide keyboard and mouse state behind one mutex: the feed calls record events,
 * and the read and take calls hand them on. Motion goes into separate stick and camera totals, so
 * that emptying one leaves the other alone.
 */
#include "mnk_state.h"

#include <mutex>

#include "ui/sdl_dispatch.h"
#include "vantor/input/mnk.h"

namespace vantor::input::mnk {
namespace {

struct State {
  std::mutex mutex;
  detail::Snapshot snapshot;
  float stick_dx = 0.0f;
  float stick_dy = 0.0f;
  float camera_dx = 0.0f;
  float camera_dy = 0.0f;
};

State& GetState() {
  static State state;
  return state;
}

}  // namespace

namespace detail {

void FeedKey(ui::VirtualKey key, bool down) {
  auto code = static_cast<uint16_t>(key);
  if (code >= 256) return;
  State& s = GetState();
  std::lock_guard lock(s.mutex);
  s.snapshot.keys[code] = down;
}

void FeedMouseButton(int32_t button, bool down) {
  // Keeps the shift below within the five known buttons; button 3 uses bit 3, mask 8.
  if (button < 1 || button > 5) return;
  State& s = GetState();
  std::lock_guard lock(s.mutex);
  if (down) {
    s.snapshot.mouse_buttons |= 1u << button;
  } else {
    s.snapshot.mouse_buttons &= ~(1u << button);
  }
}

void FeedMouseMotion(float dx, float dy) {
  // The camera collects motion only while its hook is taking it; otherwise a
  // hook that starts late would receive all motion since start-up at once.
  bool camera = MouseCameraHookActive();
  State& s = GetState();
  std::lock_guard lock(s.mutex);
  s.stick_dx += dx;
  s.stick_dy += dy;
  if (camera) {
    s.camera_dx += dx;
    s.camera_dy += dy;
  }
}

void ReleaseAll() {
  State& s = GetState();
  std::lock_guard lock(s.mutex);
  // Clears keys and buttons whose release event may never arrive, along with motion not yet taken.
  s.snapshot = {};
  s.stick_dx = s.stick_dy = 0.0f;
  s.camera_dx = s.camera_dy = 0.0f;
}

Snapshot ReadSnapshot() {
  State& s = GetState();
  std::lock_guard lock(s.mutex);
  return s.snapshot;
}

void TakeStickDelta(float& dx, float& dy) {
  State& s = GetState();
  std::lock_guard lock(s.mutex);
  // Overwrites the caller's values, then zeroes the total so that no motion is counted twice.
  dx = s.stick_dx;
  dy = s.stick_dy;
  s.stick_dx = s.stick_dy = 0.0f;
}

}  // namespace detail

void TakeMouseCameraDelta(float& dx, float& dy) {
  State& s = GetState();
  std::lock_guard lock(s.mutex);
  dx = s.camera_dx;
  dy = s.camera_dy;
  s.camera_dx = s.camera_dy = 0.0f;
}

}  // namespace vantor::input::mnk
