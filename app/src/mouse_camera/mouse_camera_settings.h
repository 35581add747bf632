// The two mouse-camera settings. The executable registers them at start so that
// they exist, with their defaults and help texts, before any module library is
// loaded; the camera hook inside each module library reads them by name through
// the settings registry. Nothing in the executable reads them.
#pragma once

#include <vantor/cvar.h>

// The mouse turns the exploration camera itself (default true).
VANTOR_DECLARE_bool(mouse_camera_direct);
// Each camera turn is logged, up to 2000 lines (default false).
VANTOR_DECLARE_bool(mouse_camera_trace);
