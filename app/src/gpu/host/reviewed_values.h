#pragma once
// The reviewed values of the title build that the port supports: the callers,
// call sites, code bytes and data that the renderer's proofs compare with. The
// build checks the port's configuration and compiles it in as one constexpr
// record; nothing is read at run time. Proofs take the record by reference, so
// tests hand in variants.

#include <array>
#include <cstdint>

namespace gpu::host {

struct ReviewedHandlerRow {
  std::uint32_t words[3];
};

struct ReviewedDataItem {
  std::uint32_t address;
  std::uint32_t size;  // 4 for a word, 32 for the block
  std::array<std::uint8_t, 32> bytes;
};

struct ReviewedValues {
  // The title's main thread: guest thread identity and processor.
  std::uint32_t main_thread;
  std::uint8_t main_cpu;

  // VdInitializeEngines inside the device creation.
  std::uint32_t engine_lr;
  std::uint32_t engine_r3, engine_r4, engine_r5, engine_r6, engine_r7;
  std::array<std::uint8_t, 32> engine_callback_code;

  // VdSetGraphicsInterruptCallback.
  std::uint32_t interrupt_callback;
  std::uint32_t interrupt_lr;
  std::array<std::uint8_t, 184> interrupt_code;

  // Return addresses of the device creation and its service calls.
  std::uint32_t creation_lr;
  std::uint32_t ring_lr, workers_lr, cache_lr, initializer_lr, video_lr, defaults_lr, external_lr, flush_lr,
      callbacks_lr, edram_lr, dirty_lr, hsio_lr;
  std::uint32_t first_target_lr;
  std::uint32_t gamma_lr;
  std::uint32_t allocation_error_lr;

  // Device proof values.
  std::uint32_t sentinel;
  std::uint32_t device_flags;
  std::uint8_t render_flags;

  // Title data the defaults model proves.
  std::array<ReviewedHandlerRow, 101> handlers_a;
  std::array<ReviewedHandlerRow, 20> handlers_b;
  std::array<ReviewedDataItem, 7> data_items;
};

// The record of this build.
const ReviewedValues& Reviewed();

}  // namespace gpu::host
