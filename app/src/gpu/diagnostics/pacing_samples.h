#pragma once
// Pacing samples of the title's start screen: the draw side counts red and
// white start draws between two swaps; from the first red one on, every swap
// appends a sample (counter value, seven device words, the three counts), and
// once VANTOR_NATIVE_PACING_SAMPLES of them are taken "pacing-samples.json" is
// written with a table of the runtime's guest threads.

#include <cstdint>
#include <optional>
#include <string>

struct PPCContext;

namespace gpu {

// 1 to 20000 samples, 0 off (diagnostics off, unset or empty), -1 for other text.
std::int64_t PacingSampleCount();
std::int64_t ParsePacingSampleCount(bool diagnostics, const std::optional<std::string>& text);

// The title's indexed draw, before any other work of its hook.
void SamplePacingAtDraw(std::uint8_t* base, std::uint32_t device, std::uint32_t lr, std::uint32_t primitive,
                        std::uint32_t count);
// Counts one matched start draw whose vertex constant 40 is `c40` (host-order words).
void CountPacingStartDraw(const std::uint32_t* c40);
// The start-draw counters since they were last taken, each exchanged with 0:
// the first red draw's red word, the red and the white draws.
struct PacingStartCounts {
  std::uint32_t red_word = 0, red = 0, white = 0;
};
PacingStartCounts TakePacingStartCounts();
// Set by the first red start draw, never cleared.
bool PacingArmed();

struct PacingSample {
  std::int64_t counter = 0;
  std::uint32_t device_words[7] = {};
  std::uint32_t red_word = 0, red = 0, white = 0;
};

// Called by the swap hook early in every swap (native: the native renderer is on).
void WritePacingSamples(PPCContext& ctx, std::uint8_t* base, std::uint32_t device, bool native);
// Writes "pacing-samples.json" once; answers the file fragment.
std::string WritePacingSamplesFile(bool native);
// Samples collected so far; whether the file was written.
std::size_t PacingSamplesTaken();
bool PacingSamplesWritten();
// The file text for the samples (also for tests).
std::string PacingSamplesText(bool native, std::int64_t frequency, std::int64_t requested, const PacingSample* samples,
                              std::size_t count, const std::string& threads);
// The runtime's guest threads as a JSON array; "[]" without a current guest thread.
std::string GuestThreadTable();

}  // namespace gpu
