#pragma once
// The stack sampler: with VANTOR_NATIVE_SAMPLE_PERIOD_US set to a positive
// number, the renderer's long-lived threads register by name and the thread
// "Native Sampler" stops each in turn every period, copies its registers and
// the top of its stack, and writes the unwound code addresses to
// "samples.bin" in the frame folder, with the thread names, the swap hook's
// frame marks and the loaded modules.
//
// "samples.bin": little-endian records {type u32, length u32, payload}:
// 1 header ("PRSAMPL1", period u64), 2 module (load address u64, size u32,
// path), 3 thread (index u32, thread id u32, name 16 bytes), 4 frame mark
// (time ns u64, value u64), 5 sample (time ns u64, index u32, count u32,
// count code addresses u64, innermost first).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace gpu {

// The period of a variable's text: 0 (off) for none, an empty text, or a
// leading decimal number of 0 or less (or none); otherwise that number
// clamped to 100..100000 microseconds.
std::uint32_t ReadSamplePeriod(const std::optional<std::string>& text);

// The period of this process, read once from the variable.
std::uint32_t SamplePeriodUs();
bool SamplerEnabled();

// Registers the calling thread under `name` (at most 15 characters, the
// first registration's name kept), at most 8 threads; starts the sampler with
// the first. Nothing when the period is 0.
void RegisterSampledThread(std::string_view name);

// A frame mark with the current time and `value`.
void MarkSamplerFrame(std::uint64_t value);

}  // namespace gpu
