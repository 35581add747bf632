/*
 * Turns each swap into one row of a frame log and, when the requested number of rows exists,
 * writes the log as JSON and ends the run. CaptureStateFrame drives it: it takes the accumulator
 * the draws filled, waits for the first frame with a red or white draw count, then appends to the
 * shared StateFrameRun. In native mode the front buffer is read back inside that same call. In
 * reference mode the call only returns the frame number, the translated swap runs, and
 * StateCaptureAtSwap then copies guest memory. Whichever step completes the last frame calls
 * Finish.
 */
#include "gpu/diagnostics/state_frames.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <utility>

#include <fmt/format.h>
#include <vantor/byte_order.h>

#include "digest/sha256.h"
#include "gpu/diagnostics/start_probe.h"
#include "gpu/diagnostics/state_routines.h"
#include "gpu/host/dispatcher.h"
#include "gpu/host/engine.h"
#include "gpu/host/engine_init.h"
#include "gpu/host/journal.h"
#include "gpu/host/json_text.h"
#include "gpu/host/stop.h"
#include "platform/clock.h"
#include "platform/environment.h"
#include "platform/file_write.h"

namespace gpu {
namespace {

constexpr std::uint32_t kFenceWord = 14924;
constexpr std::uint32_t kFrontFetchOffset = 0x1C;
// Caps the guest copy at 4 * 16777216 bytes, 64 MiB, whatever size the fetch words claim.
constexpr std::uint32_t kMostReferenceTexels = 16777216;

// An unreadable word comes back as 0, so a 0 in a record can mean either a real zero or a failed
// read.
std::uint32_t DeviceWord(std::uint8_t* base, std::uint32_t device, std::uint32_t offset) {
  std::uint32_t word = 0;
  return ReadGuestWord(ReadCheckedGuest, base, device + offset, word) ? word : 0;
}

// _Exit runs no atexit handlers or static destructors and need not flush C streams, hence the
// explicit flush first.
[[noreturn]] void EndProcess(int code) {
  std::fflush(nullptr);
  std::_Exit(code);
}

// Sets done before anything else so that a later swap returns early from CaptureStateFrame. The
// reference run leaves through EndProcess and never returns from here; the native run journals its
// totals and goes through StopInOrder. Both use exit code 86.
void Finish(PPCContext& ctx, StateFrameRun& run, bool native) {
  run.done = true;
  const std::string fragment = WriteStateFrames(native);
  if (!native) EndProcess(86);
  host::RecordJournal("native-d3d-state",
                      fmt::format("{},\"frames\":{},\"captures\":{}", fragment, run.frames.size(), run.captures.size()));
  StopInOrder(&ctx, host::kStateCaptureComplete, 86);
}

}  // namespace

// One run per process, built on first use. It has no mutex of its own, unlike the draw
// accumulator, so the swap path must not enter it from two threads at once.
StateFrameRun& CurrentStateFrameRun() {
  static StateFrameRun run;
  return run;
}

// Always sets `fragment` to two JSON members without braces, which callers splice into a larger
// object. Without a configured folder both are null; after a failed write the sha256 member reads
// "write-failed" in place of a hash.
bool WriteStateFile(const std::string& name, const void* bytes, std::size_t size, std::string& fragment) {
  const auto folder = quenmark::platform::GetEnvironmentVariable("VANTOR_NATIVE_FRAME_DIR");
  if (!folder || folder->empty()) {
    fragment = "\"file\":null,\"sha256\":null";
    return false;
  }
  quenmark::platform::OutputFile out(fmt::format("{}/{}", *folder, name), quenmark::platform::OutputMode::Recreate);
  bool written = static_cast<bool>(out);
  if (written) {
    out.write(static_cast<const char*>(bytes), static_cast<std::streamsize>(size));
    // Closed before the test so that an error while flushing the last buffered bytes also counts
    // as a failed write.
    out.close();
    written = !out.fail();
  }
  fragment = fmt::format("\"file\":\"{}\",\"sha256\":\"{}\"", name, written ? Sha256Hex(bytes, size) : "write-failed");
  return written;
}

// Besides building the text this ends the clock census, so it belongs at the end of a run. The
// "columns" string names the row values by position and must change together with the row format
// below.
std::string StateFramesText(const StateFrameRun& run, const StateCaptureConfig& config, StateClock& clock,
                            bool native) {
  // Without a clock mode there is no counted event.
  const bool counted = config.mode > kStateClockOff;
  std::string text = fmt::format(
      "{{\"schema\":\"native-5-0-state-frames-v1\",\"mode\":\"{}\",\"clock\":\"{}\",\"clock_counter\":{},"
      "\"clock_step\":{},\"clock_switch\":{{\"on\":{},\"q0\":{},\"v0\":{}}},\"requested\":{},\"components_frames\":{},"
      "\"capture\":[{},{}],\"columns\":\"swaps16544,vblank16532,flips16552,clock,clock_calls,qpc,draws,red,white,"
      "digest\",\"component_names\":[\"args\",\"vs\",\"ps\",\"vsc\",\"psc\",\"fetch\",\"regs\",\"vb\",\"ib\"],"
      "\"frames\":[",
      native ? "own" : "reference", StateClockModeName(config.mode), counted ? StateClockCounterOffsetFor(config.mode) : 0,
      counted ? StateClockStepFor(config.mode) : 0, clock.switched.load(), clock.q0.load(), clock.v0.load(), config.frames,
      config.components, config.capture_first, config.capture_last);
  // The inserter refers to the string, not to a position in it, so format_to and += can be mixed
  // and still append in order.
  auto out = std::back_inserter(text);
  for (std::size_t i = 0; i < run.frames.size(); ++i) {
    const StateFrameRecord& f = run.frames[i];
    // The digest is quoted hex because many JSON readers hold numbers as doubles, which lose
    // exactness above 53 bits.
    fmt::format_to(out, "{}\n[{},{},{},{},{},{},{},{},{},\"{:016x}\"]", i ? "," : "", f.swaps, f.vblanks, f.flips,
                   f.clock, f.clock_calls, f.qpc, f.draws, f.red, f.white, f.digest);
  }
  text += "],\"components\":[";
  for (std::size_t i = 0; i < run.components.size(); ++i) {
    text += i ? ",\n[" : "\n[";
    for (std::size_t d = 0; d < run.components[i].size(); ++d) {
      text += d ? ",[" : "[";
      for (std::size_t c = 0; c < run.components[i][d].size(); ++c)
        fmt::format_to(out, "{}\"{:016x}\"", c ? "," : "", run.components[i][d][c]);
      text += "]";
    }
    text += "]";
  }
  text += "],\"captures\":[";
  for (std::size_t i = 0; i < run.captures.size(); ++i) fmt::format_to(out, "{}\n{}", i ? "," : "", run.captures[i]);
  text += "],\"clock_census_columns\":\"guest_thread,lr,caller_lr,calls\",\"clock_census\":[";
  // Counting is switched off before the copy, and the copy is made under the census mutex so
  // sorting and formatting need no lock.
  clock.census_on.exchange(false);
  std::vector<std::pair<ClockCensus::key_type, std::uint64_t>> census;
  {
    std::lock_guard lock(clock.census_mutex);
    census.assign(clock.census.begin(), clock.census.end());
  }
  // Most calls first; the stable sort leaves equal counts in the census's own iteration order.
  std::stable_sort(census.begin(), census.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  for (std::size_t i = 0; i < census.size(); ++i) {
    const auto& [key, calls] = census[i];
    fmt::format_to(out, "{}\n[{},{},{},{}]", i ? "," : "", std::get<0>(key), std::get<1>(key), std::get<2>(key), calls);
  }
  text += "]}\n";
  return text;
}

std::string WriteStateFrames(bool native) {
  const std::string text =
      StateFramesText(CurrentStateFrameRun(), CurrentStateCaptureConfig(), CurrentStateClock(), native);
  std::string fragment;
  WriteStateFile("state-frames.json", text.data(), text.size(), fragment);
  return fragment;
}

// Returns the frame number only when a reference capture is still to be made after the swap,
// otherwise -1. The caller must then pass that number to StateCaptureAtSwap, which also takes over
// finishing the run.
std::int64_t CaptureStateFrame(PPCContext& ctx, std::uint8_t* base, std::uint32_t device, bool native,
                               std::uint32_t front_buffer) {
  const StateCaptureConfig& config = CurrentStateCaptureConfig();
  if (config.frames == 0 && config.mode == kStateClockOff) return -1;
  if (!config.valid) {
    if (!native) std::_Exit(88);
    StopInOrder(&ctx, "state-variables-invalid", 88);
  }
  if (config.mode == kStateClockVblank && native) StopInOrder(&ctx, "state-clock-vblank-uncovered", 88);
  StateClock& clock = CurrentStateClock();
  // Runs at the first swap only, as the stored device is nonzero afterwards. It comes before the
  // test for zero frames, so a clock mode works without any frame recording.
  if (config.mode > 0 && clock.device.load() == 0) {
    clock.device.store(device);
    if (config.mode == kStateClockFlipFrozen) {
      // The value is stored before the flag, so a reader that sees `switched` set also sees its
      // q0.
      clock.q0.store(kFrozenTimeBase);
      clock.switched.store(true);
    }
  }
  StateFrameRun& run = CurrentStateFrameRun();
  if (config.frames == 0 || run.done) return -1;

  StateFrameAccumulator taken;
  {
    // Exchanged at every swap, even before recording starts, so draws of skipped frames never add
    // up into frame 0. The lock covers just the exchange; formatting and file writes work on the
    // private copy.
    std::lock_guard lock(StateFrameMutex());
    std::swap(taken, CurrentStateFrame());
  }
  // The frame that meets this condition is itself recorded, as frame 0.
  if (!run.started && taken.red + taken.white > 0) {
    run.started = true;
    clock.census_on.store(true);
    if (config.mode == kStateClockStartFrozen) {
      clock.q0.store(kFrozenTimeBase);
      clock.v0.exchange(DeviceWord(base, device, kDeviceFlipCounter));
      clock.switched.store(true);
    }
  }
  if (!run.started) return -1;

  // Draws issued from now on belong to the next record. At the first recorded swap the list is
  // empty, so k is 0 and the index becomes 1.
  StateFrameIndex().exchange(static_cast<std::int64_t>(run.frames.size()) + 1);
  const std::uint64_t k = run.frames.size();
  std::string fragment;
  if (!taken.dump.empty()) {
    WriteStateFile(fmt::format("state-k{:04}-draws.bin", k), taken.dump.data(), taken.dump.size(), fragment);
    run.captures.push_back(fmt::format("{{\"k\":{},\"dump\":true,\"draws\":{},\"bytes\":{},{}}}", k, taken.draws,
                                       taken.dump.size(), fragment));
  }
  if (!taken.raster.empty()) {
    const std::string raster =
        fmt::format("{{\"schema\":\"native-5-1-state-raster-v1\",\"mode\":\"{}\",\"k\":{},\"draws\":{},\"records\":[\n{}]}}\n",
                    native ? "own" : "reference", k, taken.draws, taken.raster);
    WriteStateFile(fmt::format("state-k{:04}-raster.json", k), raster.data(), raster.size(), fragment);
    run.captures.push_back(fmt::format("{{\"k\":{},\"raster\":true,\"draws\":{},{}}}", k, taken.draws, fragment));
  }
  const std::uint64_t calls = clock.calls.load();
  // Positional initialisation: the order must match the fields of StateFrameRecord. Clock calls
  // are stored as the difference from the previous record's running total.
  run.frames.push_back({DeviceWord(base, device, kDeviceSwapCounter), DeviceWord(base, device, kDeviceVblankCounter),
                        DeviceWord(base, device, kDeviceFlipCounter), clock.last.load(), calls - run.previous_calls,
                        quenmark::platform::QueryCounter(), taken.draws, taken.red, taken.white, taken.digest});
  run.previous_calls = calls;
  // The size already includes this frame, so a setting of 3 keeps the components of frames 0, 1
  // and 2.
  if (static_cast<std::int64_t>(run.frames.size()) <= config.components) run.components.push_back(std::move(taken.components));

  std::int64_t result = -1;
  const std::int64_t frame = static_cast<std::int64_t>(k);
  if (config.capture_first >= 0 && config.capture_first <= frame && frame <= config.capture_last) {
    if (native) {
      run.captures.push_back(StateCaptureOwn(front_buffer, k));
    } else {
      result = frame;
    }
  }
  // A reference frame with a capture pending must not finish here, since Finish would end the
  // process before the copy is made.
  if (static_cast<std::int64_t>(run.frames.size()) >= config.frames && (native || result == -1))
    Finish(ctx, run, native);
  return result;
}

void StateCaptureAtSwap(PPCContext& ctx, std::uint8_t* base, std::uint32_t device,
                        const std::array<std::uint32_t, 6>& fetch, std::uint64_t k) {
  StateFrameRun& run = CurrentStateFrameRun();
  run.captures.push_back(CaptureReferenceFrame(ctx, base, device, fetch, k));
  if (static_cast<std::int64_t>(run.frames.size()) >= CurrentStateCaptureConfig().frames) Finish(ctx, run, false);
}

// Pixels and size are filled in by the engine callback, so they are used only once Run has
// reported success; otherwise the record carries the engine's report.
std::string StateCaptureOwn(std::uint32_t front_buffer, std::uint64_t k) {
  std::vector<std::uint8_t> pixels;
  std::uint32_t width = 0, height = 0;
  std::string report;
  Dispatcher* dispatcher = host::ActiveDispatcher();
  const bool read = dispatcher != nullptr &&
                    dispatcher->Run(
                        [&](Engine& engine, std::string& why) {
                          return engine.ReadTexture(front_buffer, pixels, width, height, why);
                        },
                        report);
  if (!read) return fmt::format("{{\"k\":{},\"read\":false,\"engine\":{}}}", k, host::JsonValueOrString(report));
  std::string fragment;
  WriteStateFile(fmt::format("state-k{:04}-own-{}x{}.rgba", k, width, height), pixels.data(), pixels.size(), fragment);
  return fmt::format("{{\"k\":{},\"read\":true,\"format\":\"rgba8\",\"width\":{},\"height\":{},{}}}", k, width, height,
                     fragment);
}

std::string CaptureReferenceFrame(PPCContext& ctx, std::uint8_t* base, std::uint32_t device,
                                  const std::array<std::uint32_t, 6>& f, std::uint64_t k) {
  const std::uint32_t fence = DeviceWord(base, device, kFenceWord);
  if (PPCFunc* wait = CurrentStateCaptureRoutines().fence_wait) {
    // The guest routine runs on this context, so all registers are saved and put back. Its stack
    // pointer is aligned down to 16 and moved 1024 bytes lower to keep clear of the current frame:
    // 0x7000A3C8 becomes 0x70009FC0.
    const PPCContext saved = ctx;
    ctx.r1.u64 = (ctx.r1.u32 & ~15u) - 1024;
    ctx.r3.u64 = device;
    ctx.r4.u64 = fence;
    ctx.r5.u64 = 3;
    wait(ctx, base);
    ctx = saved;
  }
  // The pitch field starts at bit 22 and counts units of 32 texels; shifting by 17 leaves it
  // already multiplied, so a field of 40 gives 1280.
  const std::uint32_t pitch = (f[0] >> 17) & 0x3FE0;
  const std::uint32_t width = (f[2] & 0x1FFF) + 1;
  const std::uint32_t height = ((f[2] >> 13) & 0x1FFF) + 1;
  // Rows are rounded up to whole 32-row tiles: height 720 gives 736, and with pitch 1280 the copy
  // is 4 * 1280 * 736 = 3768320 bytes.
  const std::uint32_t rows = (height + 31) / 32 * 32;
  const std::uint64_t texels = std::uint64_t{pitch} * rows;
  const std::uint32_t bytes = static_cast<std::uint32_t>(4 * texels);
  // Addresses from 0xE0000000 up map one 4 KiB page further on: 0xE0001000 gives physical 0x2000.
  const std::uint32_t physical = (f[1] & 0x1FFFF000) + (f[1] >= 0xE0000000u ? 4096 : 0);
  std::vector<std::uint8_t> copy;
  if (texels > 0 && texels <= kMostReferenceTexels) copy = CopyGuestRange(base, physical, bytes);
  // Zero texels, too many texels or a short copy all give "read":false, while the decoded values
  // are still reported.
  const bool read = texels > 0 && texels <= kMostReferenceTexels && copy.size() == bytes;
  std::string fragment = "\"file\":null,\"sha256\":null";
  if (read) WriteStateFile(fmt::format("state-k{:04}-reference-guest.bin", k), copy.data(), copy.size(), fragment);
  return fmt::format(
      "{{\"k\":{},\"read\":{},\"fence14924\":{},\"fetch\":[{},{},{},{},{},{}],\"pitch\":{},\"width\":{},\"height\":{},"
      "\"physical\":{},\"bytes\":{},{}}}",
      k, read, fence, f[0], f[1], f[2], f[3], f[4], f[5], pitch, width, height, physical, bytes, fragment);
}

// Arguments and fetch words are read before the translated swap, which may change both. The
// capture gets a copy of the registers from before the call, so `ctx` keeps what the swap returned
// to its caller.
void StateCaptureReferenceSwap(PPCContext& ctx, std::uint8_t* base, PPCFunc* translated) {
  const std::uint32_t device = ctx.r3.u32, front = ctx.r4.u32;
  const std::int64_t k = CaptureStateFrame(ctx, base, device, false, front);
  std::array<std::uint32_t, 6> fetch{};
  if (k >= 0) ReadGuestWords(ReadCheckedGuest, base, front + kFrontFetchOffset, fetch.data(), 6);
  const PPCContext before = ctx;
  translated(ctx, base);
  if (k < 0) return;
  PPCContext at_swap = before;
  StateCaptureAtSwap(at_swap, base, device, fetch, static_cast<std::uint64_t>(k));
}

}  // namespace gpu
