#pragma once
// The renderer's graphics settings in the runtime's settings registry: its own
// "quenmark/Graphics" settings and the "GPU" options of the graphics plug-in it
// replaces (both registered at program start, so that quenmark.toml and the
// command line set them), and the snapshot of all graphics settings that fills the live
// settings together with a description of the values and their sources.

#include <cstdint>
#include <string>

#include "vantor/cvar.h"

VANTOR_DECLARE_int32(max_frame_latency);
VANTOR_DECLARE_bool(triple_buffering);
VANTOR_DECLARE_double(brightness);
VANTOR_DECLARE_int32(msaa_samples);
VANTOR_DECLARE_bool(transparency_antialiasing);
VANTOR_DECLARE_int32(frame_rate);
VANTOR_DECLARE_double(internal_resolution_scale);
VANTOR_DECLARE_string(native_backend);

namespace gpu {

// Registers the "GPU" options once (at program start); later calls do nothing.
void RegisterPluginOptions();
// Builds the snapshot of the current settings, makes it both the pending and
// the applied live settings and rebuilds the description.
void DescribeSettings();
// The last description as JSON members without braces; empty before the first.
std::string LastSettingsDescription();

}  // namespace gpu
