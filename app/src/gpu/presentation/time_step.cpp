/*
 * Rewrites the fixed step in the title's clock record when the swap is forced to another interval,
 * so that simulated time keeps pace with real time. RewriteTimeStep takes the record's address
 * from r3, gathers the title's interval, the interpolation state and the clock, and hands them to
 * one long-lived TimeStepRewriter. Rewrite decides from the step it finds and from what it wrote
 * on the call before, so its state has to carry over from call to call. Report then reads the
 * record again, after any write, for the journal.
 */
#include "gpu/presentation/time_step.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "diagnostics/report_context.h"
#include "gpu/host/device_owner.h"
#include "gpu/host/journal.h"
#include "gpu/host/outside.h"
#include "gpu/interpolation/tick/tick.h"
#include "gpu/presentation/pacing.h"
#include "vantor/byte_order.h"
#include "vantor/ppc_context.h"

namespace gpu {
namespace {

constexpr std::uint32_t kTitleRecordWord = 0x82C0F008;
constexpr std::uint32_t kTitleIntervalOffset = 448;
// Byte offsets in the clock record. kFixed is read as an integer and tested against zero; the
// others are floats, and only kDtFixed is written.
constexpr std::uint32_t kDt = 64, kDtRaw = 68, kFixed = 72, kDtFixed = 76, kDtMax = 80, kScale = 88;

float LoadFloat(std::uint8_t* base, std::uint32_t address) {
  const std::uint32_t bits = vantor::load_and_swap<std::uint32_t>(base + address);
  float value;
  std::memcpy(&value, &bits, 4);
  return value;
}

void StoreFloat(std::uint8_t* base, std::uint32_t address, float value) {
  std::uint32_t bits;
  std::memcpy(&bits, &value, 4);
  vantor::store_and_swap<std::uint32_t>(base + address, bits);
}

// JSON has no NaN or infinity, so Report prints such a value as 0.
double Finite(float value) { return std::isfinite(value) ? value : 0.0; }

// The tolerance is one percent of the reference, about 0.17 ms for 1/60 s, so 1/60 and 2/60 stay
// distinct. A NaN value compares false.
bool Near(float value, float reference) { return std::fabs(value - reference) <= 0.01f * reference; }

}  // namespace

bool SwitchOn(const char* text) { return text == nullptr || std::strcmp(text, "0") != 0; }

// An answer of 0 lies outside the 1 to 4 that Rewrite accepts, so no step is written then.
std::uint32_t TitleInterval(std::uint8_t* base) {
  const std::uint32_t record = vantor::load_and_swap<std::uint32_t>(base + kTitleRecordWord);
  return record != 0 ? vantor::load_and_swap<std::uint32_t>(base + record + kTitleIntervalOffset) : 0;
}

bool TimeStepRewriter::Rewrite(std::uint8_t* base, std::uint32_t record, std::uint32_t title, bool engaged,
                               std::uint32_t forced, std::int64_t now_ns) {
  fixed_ = vantor::load_and_swap<std::uint32_t>(base + record + kFixed);
  const float step = LoadFloat(base, record + kDtFixed);
  title_ = title;
  forced_ = forced;
  units_ = 0;
  rewritten_ = false;
  ++calls_;
  bool forced_step = false;
  const bool title_covered = title >= 1 && title <= 4;
  // True when the record still holds the step written on the call before. A last_record_ of 0
  // means nothing is tracked, which is why record must not be 0.
  const bool last_written = record == last_record_ && last_step_ > 0.0f && Near(step, last_step_);
  if (fixed_ != 0) {
    ++fixed_calls_;
    // This happens once per engagement: the caller passes forced as 0 while engaged, so the
    // tracking is dropped below and last_written is false on the next call.
    if (engaged && std::isfinite(step) && title_covered && last_written) {
      StoreFloat(base, record + kDtFixed, static_cast<float>(title) / 60.0f);
      ++rewrites_;
      rewritten_ = true;
    }
    if (forced != 0 && forced != title && title_covered && fixed_rewrite_ && std::isfinite(step)) {
      const float natural = static_cast<float>(title) / 60.0f;
      float target = static_cast<float>(forced) / 60.0f;
      // A step that is neither the title's own nor the last one written is left alone. With title
      // 2 and forced 1, 0.05 s counts as foreign, while 1/60 s is already the target and is not
      // counted.
      if (!Near(step, natural) && !last_written) {
        if (!Near(step, target)) ++foreign_fixed_;
      } else {
        // Only a whole multiple allows catching up: title 2 over forced 1 gives 2, but title 3
        // over forced 2 gives 1 and a plain forced step.
        const std::uint32_t ratio = title % forced == 0 ? title / forced : 1;
        const double unit = forced / 60.0;
        bool adapt = false;
        if (record == last_record_ && last_time_ != 0) {
          const double elapsed = static_cast<double>(now_ns - last_time_) * 1e-9;
          real_ += elapsed;
          simulated_ += last_step_;
          if (ratio >= 2 && adaptive_) {
            // The cap keeps a long stall from being replayed. With ratio 2 and a unit of 16.7 ms,
            // 60 ms of debt is cut to 41.7 ms; two units are written and 8.3 ms is carried over.
            debt_ = std::min((ratio + 0.5) * unit, elapsed + debt_);
            adapt = true;
          }
        } else if (ratio >= 2 && adaptive_) {
          debt_ = unit;
          adapt = true;
        }
        if (adapt) {
          max_debt_ = std::max(max_debt_, debt_);
          const long steps = std::lround(debt_ / unit);
          // Clamped to between 1 and ratio. The comparison is signed because debt_, and so steps,
          // can be negative.
          units_ = static_cast<long>(ratio) < steps ? ratio : steps >= 2 ? static_cast<std::uint32_t>(steps) : 1;
          // Writing at least one unit can overshoot a short frame: 5 ms elapsed with no debt
          // leaves -11.7 ms, which later frames pay off.
          debt_ = std::max(-unit, debt_ - units_ * unit);
          target *= static_cast<float>(units_);
          ++adaptive_calls_;
          if (units_ >= 2) ++multiple_steps_;
        }
        StoreFloat(base, record + kDtFixed, target);
        last_record_ = record;
        last_step_ = target;
        last_time_ = now_ns;
        ++rewrites_;
        rewritten_ = true;
        forced_step = true;
      }
    }
  }
  // Without a forced write the tracking ends, so the gap until the next one is not counted as
  // elapsed time.
  if (!forced_step) {
    last_record_ = 0;
    last_time_ = 0;
  }
  changed_ = fixed_ != previous_fixed_ || title != previous_interval_;
  previous_fixed_ = fixed_;
  previous_interval_ = title;
  // Reports the first eight calls, then each 300th, and any call where the flag or the title's
  // interval changed.
  return calls_ < 9 || calls_ % 300 == 0 || changed_;
}

std::string TimeStepRewriter::Report(std::uint8_t* base, std::uint32_t record, bool engaged) const {
  return fmt::format(
      R"("calls":{},"fixed":{},"dt_fixed":{:.7f},"dt":{:.7f},"dt_raw":{:.7f},"dt_max":{:.7f},"scale":{:.4f},)"
      R"("title_interval":{},"forced_interval":{},"rewritten":{},"rewrites":{},"fixed_calls":{},"foreign_fixed":{},)"
      R"("changed":{},"adaptive":{},"step_units":{},"adaptive_calls":{},"multiple_steps":{},"debt_ms":{:.3f},)"
      R"("max_debt_ms":{:.3f},"real_s":{:.3f},"simulated_s":{:.3f},"interpolation":{})",
      calls_, fixed_, Finite(LoadFloat(base, record + kDtFixed)), Finite(LoadFloat(base, record + kDt)),
      Finite(LoadFloat(base, record + kDtRaw)), Finite(LoadFloat(base, record + kDtMax)),
      Finite(LoadFloat(base, record + kScale)), title_, forced_, rewritten_, rewrites_, fixed_calls_, foreign_fixed_,
      changed_, adaptive_, units_, adaptive_calls_, multiple_steps_, debt_ * 1000.0, max_debt_ * 1000.0, real_,
      simulated_, engaged);
}

void RewriteTimeStep(PPCContext& ctx, std::uint8_t* base) {
  host::RegisterSampledThread("main");
  quenmark::report_context::SetThreadRole("main");
  // Static, so the two environment switches are read once, on the first call, and the debt and
  // tracking last between calls.
  static TimeStepRewriter rewriter(SwitchOn(std::getenv("VANTOR_NATIVE_FIXED_STEP_REWRITE")),
                                   SwitchOn(std::getenv("VANTOR_NATIVE_ADAPTIVE_STEP")));
  const std::uint32_t record = ctx.r3.u32;
  if (record == 0) return;
  const bool engaged = tick::InterpolationEngaged();
  const std::uint32_t forced = engaged ? 0 : SwapIntervalOverride();
  const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::steady_clock::now().time_since_epoch())
                       .count();
  if (rewriter.Rewrite(base, record, TitleInterval(base), engaged, forced, now) && DiagnosticsOn()) {
    host::RecordJournal("native-d3d-time-step", rewriter.Report(base, record, engaged));
  }
}

}  // namespace gpu
