#pragma once
// The start-up choice between the runtime's emulated graphics processor and
// the native renderer, the renderer's five settings, the cached Wine check,
// the bounds-checked copy out of guest memory and the close-if-active call.

#include <cstdint>
#include <functional>
#include <string>

namespace vantor {
struct RuntimeConfig;
}
namespace vantor::memory {
class Memory;
}

std::string& FLAGS_renderer_storage_();
bool& FLAGS_native_renderer_bootstrap_storage_();
std::string& FLAGS_native_renderer_bootstrap_path_storage_();
bool& FLAGS_native_renderer_bootstrap_initialize_engines_storage_();
bool& FLAGS_native_renderer_bootstrap_register_interrupt_callback_storage_();

namespace gpu::host {

// Called once on the UI thread before the window opens and before any guest
// code runs. Returns having done nothing (emulated graphics processor), returns
// having installed the native renderer, or ends the process with exit code 88.
void Configure(vantor::RuntimeConfig& config);
// Takes the settings snapshot anew from the flags and journals it, when the
// native renderer is on: the flags changed after Configure and before the
// first frame.
void RefreshSettingsSnapshot();

// The Wine version text, or null when the process does not run under Wine;
// looked up once.
const char* WineVersion();

// With the native renderer on, closes it in order (CloseInOrder) and answers
// the result; otherwise true at once.
bool CloseIfNative(bool title_ended = false);

// Parses the text of a boolean setting: "1", "yes" and "true" are true, every
// other text false; a text that is not one of the usual spellings is logged
// (held until Configure when the log is not open yet).
bool ParseSwitch(const char* name, std::string_view text);

}  // namespace gpu::host
