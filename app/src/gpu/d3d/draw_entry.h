#pragma once
// The draw hooks' common body. A draw of the title is captured on the guest
// thread that calls it and translated there (inline) or on "Native
// Translation" (deferred, the guest thread returns at once). The draw entry
// checks the device and the stop requests, takes a pending inline quad first
// and keeps a copy of the draw's registers against which every later stop of
// this draw reports.

#include <cstdint>
#include <memory>

#include "gpu/d3d/draw_capture.h"
#include "gpu/host/dispatcher.h"
#include "gpu/host/draw_storage.h"
#include "vantor/ppc_context.h"

namespace gpu {

struct InlineBuild;

// A captured draw waiting for the translation thread.
class CaptureTask final : public StageTask, public DrawStorageAllocated<CaptureTask> {
 public:
  void Run() override;
  bool DiscardAfterStop() const override { return true; }
  DrawCapture capture;
};

// A captured inline quad: the translation fills its build, which is drawn when taken.
class QuadCaptureTask final : public StageTask, public DrawStorageAllocated<QuadCaptureTask> {
 public:
  explicit QuadCaptureTask(std::shared_ptr<InlineBuild> quad) : build(std::move(quad)) {}
  void Run() override;
  bool DiscardAfterStop() const override { return true; }
  std::shared_ptr<InlineBuild> build;
  DrawCapture capture;
};

// The draw entry: routine is the title's replaced draw routine.
void OwnDrawBody(PPCContext& ctx, std::uint8_t* base, bool indexed, std::shared_ptr<InlineBuild> build,
                 PPCFunc* routine);

// The DrawIndexedVertices (indexed) and DrawVertices hook bodies.
void DrawHook(PPCContext& ctx, std::uint8_t* base, bool indexed, PPCFunc* routine);

}  // namespace gpu
