// The stand-in title's tour (QUENMARK_STANDIN_SCENE=tour): the ordinary scene,
// with steps of the title's own that reach the paths the renderer takes over,
// each at a frame of its own so that the journal and the frames show it.
#pragma once

#include <cstdint>

#include <vantor/ppc_context.h>

namespace tour_scene {

// The frame in which the title asks an occlusion query: it issues the
// query's begin and end within the frame's tiling and asks for its data in
// that frame and the next ones, at most kQueryPolls times, until it is ready.
inline constexpr uint32_t kQueryFrame = 5;
inline constexpr uint32_t kQueryPolls = 8;

// The frame (the count of frames the title's loop has finished) in which the
// title writes new texels over its quad's texture, which it uploaded on the
// first frame, storing straight into its memory.
inline constexpr uint32_t kTexelWriteFrame = 20;
// The texel it writes, as the big-endian word A B G R: the old texture's
// blue and alpha, a red of 0xE0 and a green of 0x20 everywhere.
inline constexpr uint32_t kWrittenTexel = 0xFF8020E0u;

// The frame in which the title destroys the quad's texture and makes it
// again over the same memory.
inline constexpr uint32_t kRemakeFrame = 30;

// The frame in which the title locks the quad's texture, writes a second
// colour through the lock (red 0x40, green 0xC0) and unlocks it.
inline constexpr uint32_t kLockFrame = 35;
inline constexpr uint32_t kLockedTexel = 0xFF80C040u;

// From this frame on the title clears a rectangle of the frame, right of
// and below the quad, to pure green with ClearF.
inline constexpr uint32_t kClearFrame = 10;
inline constexpr uint32_t kClearLeft = 1100, kClearTop = 600, kClearRight = 1260, kClearBottom = 700;

// The frame in which the title kicks the device and emits one scene item.
inline constexpr uint32_t kKickFrame = 8;

// The frame in which the title runs its three ordered destroys.
inline constexpr uint32_t kDestroyOrderFrame = 12;

// The frame in which the title loads a world.
inline constexpr uint32_t kLoadingFrame = 15;

// The frame in which the title resolves the green rectangle's corner into
// four 5:6:5 textures; in the next it locks and reads them, and from then on
// shows the last texel of texture i as the square at
// (kShownLeft + kShownStep i, kShownTop), kShownSize on a side.
inline constexpr uint32_t kResolveFrame = 24;
inline constexpr uint32_t kShownLeft = 1100, kShownStep = 40, kShownTop = 520, kShownSize = 16;

// After the quad, with its state, the title draws a small quad whose vertex
// shader reads the quad's texture on fetch constant 16 at texel (63, 63) and
// moves each vertex right by 0.4 red and up by 0.4 green. Unmoved it covers
// x kMovedLeft..kMovedRight, y kMovedBottom..kMovedTop of the frame's
// normalised coordinates (y up).
inline constexpr float kMovedLeft = 0.50f, kMovedRight = 0.60f, kMovedBottom = -0.30f, kMovedTop = -0.20f;
inline constexpr float kMovedScale = 0.4f;

// Then, the same way, a small quad whose vertex shader reads a
// one-dimensional texture of 16 texels on fetch constant 17 (its pitch field
// 0) at texel 15, the big-endian word A B G R kLineTexel (red 0x80, green
// 0x60), and moves each vertex by 0.4 of its red and green. Unmoved it covers
// x kLineLeft..kLineRight, y kLineBottom..kLineTop.
inline constexpr uint32_t kLineTexel = 0xFF006080u;
inline constexpr float kLineLeft = -0.95f, kLineRight = -0.85f, kLineBottom = -0.95f, kLineTop = -0.85f;

// Last, each frame, the title draws the small quad with the scene's shaders
// into a 64 x 64 colour surface of four samples of its own, which it makes
// once and neither resolves nor shows: alpha-tested (alpha at least 0.5),
// without colour blending and with multisampling on, the draw the
// transparency antialiasing setting turns into alpha to coverage.
inline constexpr uint32_t kCoverageSize = 64;

bool Selected();
// The body the title's three ordered destroy routines share: one counted
// object destroy.
void DestroyOneObject(PPCContext& ctx, uint8_t* base, uint32_t lr);
// The tour's steps before the quad of a frame is drawn.
void BeforeQuad(PPCContext& ctx, uint8_t* base);
// The tour's draw after the quad, which leaves the quad's state as it was.
void AfterQuad(PPCContext& ctx, uint8_t* base, uint32_t device);

}  // namespace tour_scene
