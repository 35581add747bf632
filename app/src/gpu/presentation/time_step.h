#pragma once
// The time-step rewrite. When the swap interval is forced shorter than the
// title's own presentation interval, the fixed step the title is about to use
// is rewritten in its clock record so that the simulation still runs in real
// time; the adaptive step catches up after slow frames by writing a multiple
// of the forced step (never more than the ratio of the two intervals). While
// frame interpolation is engaged a step this rewrite wrote is put back to the
// title's own once.

#include <cstdint>
#include <string>

struct PPCContext;

namespace gpu {

class TimeStepRewriter {
 public:
  TimeStepRewriter(bool fixed_rewrite, bool adaptive) : fixed_rewrite_(fixed_rewrite), adaptive_(adaptive) {}
  // record: the clock record's guest address (not 0); title: the title's
  // interval; forced: the interval the swap is forced to (0 none). Answers
  // whether the call is reported (diagnostics decide the rest).
  bool Rewrite(std::uint8_t* base, std::uint32_t record, std::uint32_t title, bool engaged, std::uint32_t forced,
               std::int64_t now_ns);
  // The body of the last call's "native-d3d-time-step" record.
  std::string Report(std::uint8_t* base, std::uint32_t record, bool engaged) const;
  std::uint64_t rewrites() const { return rewrites_; }
  std::uint64_t foreign_fixed() const { return foreign_fixed_; }
  std::uint32_t step_units() const { return units_; }

 private:
  bool fixed_rewrite_, adaptive_;
  std::uint32_t last_record_ = 0;
  float last_step_ = 0.0f;
  std::int64_t last_time_ = 0;
  std::uint32_t previous_fixed_ = 0, previous_interval_ = 0;
  double debt_ = 0.0, max_debt_ = 0.0, real_ = 0.0, simulated_ = 0.0;
  std::uint64_t calls_ = 0, rewrites_ = 0, fixed_calls_ = 0, foreign_fixed_ = 0, adaptive_calls_ = 0,
                multiple_steps_ = 0;
  // Of the last call.
  std::uint32_t fixed_ = 0, title_ = 0, forced_ = 0, units_ = 0;
  bool rewritten_ = false, changed_ = false;
};

// "0" exactly switches a rewrite off; anything else, or nothing, leaves it on.
bool SwitchOn(const char* text);
// The title's own interval: the u32 at +448 of the record the guest word at
// 0x82C0F008 names (0 without one).
std::uint32_t TitleInterval(std::uint8_t* base);
void RewriteTimeStep(PPCContext& ctx, std::uint8_t* base);

}  // namespace gpu
