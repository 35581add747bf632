/*
 * Turns a refused or failed draw into a journal record and then leaves by exception or stop, never
 * by return. A refusal first asks whether skips are allowed: if so it throws CensusSkip, otherwise
 * it stops through the sink the caller supplied. A failed draw has no skip path. The sink decides
 * how the stop happens, so the same refusal code serves both translating threads.
 */
#include "gpu/d3d/draw_guard.h"

#include <exception>

#include <fmt/format.h>

#include "gpu/d3d/guarded_calls.h"
#include "gpu/d3d/producer_checkpoint.h"
#include "gpu/d3d/skip_policy.h"
#include "gpu/host/frame_counts.h"
#include "gpu/host/journal.h"
#include "gpu/host/json_text.h"
#include "gpu/host/stop.h"
#include "gpu/resources/texture_registry.h"

namespace gpu {

void InlineGuardSink::Stop(std::string_view reason, int code) { StopInOrder(stop_context_, reason, code); }

void DeferredGuardSink::Stop(std::string_view reason, int code) {
  // The request is filed before the throw, so it is already pending when the task unwinds. The
  // exception is not a CensusSkip, so the capture tasks do not swallow it.
  RequestStop(reason, code);
  throw TranslationStopped{};
}

std::string DrawGuardBody(const GuardDraw& draw, std::string_view reason, std::string_view detail,
                          std::string_view census) {
  // A draw without a number is reported under the one it would get next: after 41 own draws, it is
  // 42.
  const std::uint64_t number = draw.draw_number != 0 ? draw.draw_number : OwnDrawCount() + 1;
  // The process's totals so far: a draw refused after its texture binding
  // (render state, streams) has already counted its own uploads and reuses.
  const std::uint64_t texture_uploads = TextureTotals().uploads.load();
  const std::uint64_t texture_binding_reuses = TextureTotals().binding_reuses.load();
  return fmt::format(
      "\"entry\":{},\"reason\":{},\"own_draws\":{},\"producer_calls\":{},\"unpredicated_commits\":{},"
      "\"texture_uploads\":{},\"texture_binding_reuses\":{},\"lr\":{},\"guest_thread\":{},\"primitive\":{},"
      "\"index_count\":{},\"draw\":{}{}{}{}",
      host::JsonString(draw.entry), host::JsonString(reason), OwnDrawCount(), ProducerCalls(),
      CurrentInlineCounters().unpredicated_commits, texture_uploads, texture_binding_reuses, draw.lr,
      draw.guest_thread, draw.primitive, draw.count, number, detail.empty() ? "" : ",", detail, census);
}

void RecordDrawGuard(const GuardContext& guard, std::string_view reason, std::string_view detail) {
  const bool skips = SkipsAllowed();
  std::string census;
  if (skips) {
    const std::uint64_t occurrence = CountSkipReason(reason);
    // Occurrences 1 to 3 of a reason are recorded. The fourth and later ones, or a count of 0,
    // skip silently and keep the journal short.
    if (occurrence == 0 || occurrence > 3) throw CensusSkip{};
    census = fmt::format(",\"census\":{{\"occurrence\":{},\"swap\":{}}}", occurrence, guard.draw->swap);
  }
  host::RecordJournal("native-d3d-draw-guard", DrawGuardBody(*guard.draw, reason, detail, census));
  if (skips) throw CensusSkip{};
  // The stop reason joins entry and refusal, for example "DrawVertices-primitive-uncovered".
  guard.sink->Stop(fmt::format("{}-{}", guard.draw->entry, reason), 86);
  std::terminate();  // a sink never returns
}

void RecordDrawGuard(const GuardContext& guard, const DrawRefusal& refusal) {
  RecordDrawGuard(guard, refusal.reason, refusal.detail);
}

void RecordDrawFailed(const FailedDraw& draw, GuardSink& sink, std::string_view failure) {
  host::RecordJournal("native-d3d-draw-failed",
                      fmt::format("\"entry\":{},\"lr\":{},{},\"textures\":[{}],\"posted\":{},\"engine\":{}",
                                  host::JsonString(draw.entry), draw.lr, draw.shader_text, draw.textures_text,
                                  draw.posted, host::JsonValueOrString(failure)));
  sink.Stop(fmt::format("{}-own-draw-unproved", draw.entry), 88);
  std::terminate();  // a sink never returns
}

}  // namespace gpu
