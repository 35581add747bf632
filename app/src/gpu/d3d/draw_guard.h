#pragma once
// The guard of a translated draw. A draw that cannot be reproduced with proof
// is refused through one record, "native-d3d-draw-guard", saying which draw,
// why and what the translation saw; then it is skipped (CensusSkip) or the
// renderer stops through the draw's guard sink: at once on the guest thread
// (inline translation), or by a stop request the next guest thread carries
// out (deferred translation).

#include <cstdint>
#include <string>
#include <string_view>

#include "gpu/d3d/draw_refusal.h"
#include "gpu/host/dispatcher.h"

struct PPCContext;

namespace gpu {

// The draw is skipped: the hook or the capture task swallows it.
struct CensusSkip {};

class GuardSink {
 public:
  virtual ~GuardSink() = default;
  [[noreturn]] virtual void Stop(std::string_view reason, int code) = 0;
};

// Stops the process against the draw's own registers.
class InlineGuardSink final : public GuardSink {
 public:
  explicit InlineGuardSink(const PPCContext* stop_context) : stop_context_(stop_context) {}
  [[noreturn]] void Stop(std::string_view reason, int code) override;

 private:
  const PPCContext* stop_context_;
};

// Files a stop request and ends the translation thread's work.
class DeferredGuardSink final : public GuardSink {
 public:
  [[noreturn]] void Stop(std::string_view reason, int code) override;
};

// What the record says of the refused draw.
struct GuardDraw {
  const char* entry = "";
  std::uint32_t lr = 0;
  std::uint32_t guest_thread = 0;
  std::uint32_t primitive = 0;
  std::uint32_t count = 0;
  std::uint64_t swap = 0;
  std::uint64_t draw_number = 0;  // 0: not given out yet
};

struct GuardContext {
  const GuardDraw* draw = nullptr;
  GuardSink* sink = nullptr;
};

// The record's members, without braces; census is empty or begins with a comma.
std::string DrawGuardBody(const GuardDraw& draw, std::string_view reason, std::string_view detail,
                          std::string_view census);

// Writes the record and skips or stops; never returns.
[[noreturn]] void RecordDrawGuard(const GuardContext& guard, std::string_view reason, std::string_view detail);
[[noreturn]] void RecordDrawGuard(const GuardContext& guard, const DrawRefusal& refusal);

// A translated draw the dispatcher or the engine did not take: posted is true
// when it went to the dispatcher's batch, false when it ran on the engine.
struct FailedDraw {
  const char* entry = "";
  std::uint32_t lr = 0;
  std::string_view shader_text;
  std::string_view textures_text;
  bool posted = false;
};
// Writes "native-d3d-draw-failed" and stops (not skippable); never returns.
[[noreturn]] void RecordDrawFailed(const FailedDraw& draw, GuardSink& sink, std::string_view failure);

}  // namespace gpu
