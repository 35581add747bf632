#pragma once
// The switches of draw translation, each read from the environment once per
// process: whether translation runs deferred on "Native Translation" (engine
// start builds the dispatcher with it), the pipeline acquire mode and the
// texture the probe follows.

#include <cstdint>

namespace gpu {

bool DeferredTranslationEnabled();
int PsoAsyncMode();
int ProbeTextureIndex();

// The rules behind the switches (null: unset).
struct DeferredTranslationInputs {
  const char* deferred = nullptr;     // VANTOR_NATIVE_DEFERRED_TRANSLATION
  const char* start_policy = nullptr; // VANTOR_NATIVE_START_POLICY
  const char* frame_trace = nullptr;  // VANTOR_NATIVE_FRAME_TRACE
  bool diagnostics = false;
  int measure_swaps = 0;
  int start_variation = 0;
};
bool DeferredTranslationFor(const DeferredTranslationInputs& inputs);
int PsoAsyncModeFor(const char* value, bool diagnostics);
int ProbeTextureIndexFor(const char* value, bool diagnostics);

}  // namespace gpu
