#pragma once
// Translation of one captured draw into a host draw request, handed to the
// dispatcher: the shaders, the streams, the render state, the targets and the
// constants. Anything outside the covered subset is refused through the draw
// guard, which skips the draw or stops; a translation that comes back is
// complete.

#include "gpu/d3d/draw_capture.h"
#include "gpu/d3d/draw_guard.h"
#include "gpu/host/draw_request.h"

namespace gpu {

// The request of an inline build stays in the translation; any other is
// posted (or, for a detailed draw, run on the engine and kept).
DrawTranslation TranslateDraw(DrawCapture& capture, GuardSink& sink);

}  // namespace gpu
