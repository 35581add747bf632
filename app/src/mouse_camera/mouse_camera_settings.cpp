/*
 * Defines two boolean settings; TurnCamera queries them by name as it runs instead of keeping
 * their values between calls.
 */
#include "mouse_camera/mouse_camera_settings.h"

VANTOR_DEFINE_bool(mouse_camera_direct, true, "quenmark",
                   "The mouse turns the exploration camera itself, at a fixed angle per pixel, instead of standing in "
                   "for the right stick");
VANTOR_DEFINE_bool(mouse_camera_trace, false, "quenmark",
                   "Log each mouse turn of the camera (motion, offset and angles), up to 2000 lines");
