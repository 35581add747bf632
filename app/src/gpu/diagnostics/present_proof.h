#pragma once
// The present proof: with diagnostics on and VANTOR_NATIVE_PRESENT_PROOF=1 the
// renderer host hands the title's thread to a scripted test of the
// presentation path right after the device engines were created. On the
// runtime's window it draws a test pattern, sets the gamma ramp, measures
// present intervals with vsync on and off, resizes, goes full screen and back,
// checks two refusals and a deferred release, detaches, journals every step,
// writes "present-proof.json" with one image per capture, and ends the process
// with 86 when every step passed, 88 otherwise. The title never continues.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <vantor/ppc_context.h>

namespace gpu {

bool PresentProofEnabled();
[[noreturn]] void PresentProof(PPCContext& ctx);

// The steps recorded so far: each is journalled and appended to the report.
class ProofSteps {
 public:
  // `detail`: JSON members without braces.
  void Record(std::string_view name, bool ok, std::string_view detail);
  bool all_ok() const { return all_ok_; }
  const std::string& text() const { return text_; }

 private:
  bool all_ok_ = true;
  std::string text_;
};

// The gamma ramp file: up to 768 unsigned decimal numbers, the low 16 bits of
// each kept; `words` is how many were read (0 without a file).
struct ProofRamp {
  std::uint32_t words = 0;
  std::uint16_t ramp[768] = {};
};
ProofRamp ReadProofRamp(const std::optional<std::string>& path);

// The report's text; only the ramp path has its backslashes turned into
// slashes (the steps hold JSON escapes that must stay as they are).
std::string ProofReport(std::string_view ramp_path, bool all_ok, std::string_view steps);

// The intervals in microseconds between consecutive counter readings and the
// detail members of their percentiles ("interval_us" and "intervals_us").
std::vector<std::uint64_t> ProofIntervals(const std::vector<std::int64_t>& counters, std::int64_t frequency);
std::string ProofIntervalMembers(const std::vector<std::uint64_t>& intervals);

// Whether a capture shows the presentation as it really is: the captured
// present succeeded, its image is not empty, holds width x height pixels of 4
// bytes, and has the size the present's report gives as "size", the extent the
// swapchain was last made with. That extent follows the surface, not the client
// size SDL reports (a full-screen window under a server without a window
// manager keeps its old size), so an image of the surface's size is right and
// one of any other size is not. `reason` is null when ok.
struct ProofCaptureCheck {
  bool ok = false;
  const char* reason = nullptr;
};
ProofCaptureCheck CheckProofCapture(bool captured, std::uint32_t width, std::uint32_t height, std::size_t bytes,
                                    std::string_view present_report);

}  // namespace gpu
