#pragma once
// The private guest areas of the inline path and the pending inline draw.
// Three 64 KiB areas from the runtime's system heap: the discard area (a
// command window nobody consumes), the vertex area (a ring the title's vertex
// reservations are answered from) and the patch area (scratch for the vertex
// declaration patch). A BeginVertices quad is recorded as the pending inline
// draw with its translated build; the next device operation takes it, fills
// in the four vertices the title wrote meanwhile and posts it.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "gpu/host/dispatcher.h"
#include "gpu/host/draw_request.h"

struct PPCContext;

namespace gpu {

inline constexpr std::uint32_t kInlineAreaBytes = 0x10000;
inline constexpr std::uint32_t kVertexReserveReturn = 0x8213783C;
inline constexpr std::uint32_t kQuadBytes = 80;  // four vertices of 20 bytes

struct PendingDraw {
  std::uint32_t vertices = 0;
  std::uint32_t primitive = 5;
  std::uint32_t count = 4;
  std::uint32_t stride = 20;
  std::uint32_t pixel_shader = 0;   // device +0x318C
  std::uint32_t vertex_shader = 0;  // device +0x3190
  std::uint32_t colour_target = 0;  // device +0x3090
  std::uint32_t depth_target = 0;   // device +0x30A0
  std::uint32_t lr = 0;
  std::uint32_t guest_thread = 0;
  std::uint64_t call = 0;
};

struct InlineBuild {
  std::uint32_t vertices = 0;
  DrawRequest request;
  std::int32_t stream = -1;  // the request's stream that carries the vertices
  std::string text;
  bool skipped = false;  // written and read on the translation thread only (deferred mode)
};

struct InlineAreas {
  std::uint32_t discard = 0;
  std::uint32_t vertices = 0;
  std::uint32_t patch = 0;
};

// True when the three areas exist; allocates them on the first call.
bool EnsureInlineAreas();
// At the ordered stop and at close: drops a pending draw ("stop") and frees the areas.
void ReleaseInlineAreas();
InlineAreas CurrentInlineAreas();
// BeginVertices calls that produced a pending draw.
std::uint64_t InlineDrawCount();
std::uint64_t QuadsDrawn();

// The guest thread of the BeginVertices call in progress (0 when none) and
// the address its last vertex reservation answered.
std::uint32_t BeginVerticesThread();
void SetBeginVerticesThread(std::uint32_t thread);
std::uint32_t LastReservation();
void ClearLastReservation();

// The title's vertex reservation inside BeginVertices: r4 words at alignment
// r5, answered from the vertex ring in r3. Anything else stops the process.
void ReserveVertices(PPCContext& ctx);
// The ring arithmetic: the reservation's offset for a cursor; moves the cursor.
std::uint32_t RingOffset(std::uint32_t& cursor, std::uint32_t bytes, std::uint32_t alignment);

// Makes the pending draw (a new call number) and its build; answers the call number.
std::uint64_t SetPendingDraw(PendingDraw draw);
// The build of the pending draw (none: nothing to draw). The guest thread that
// made it never reads its skipped mark: the translation thread may write it.
void SetPendingBuild(std::shared_ptr<InlineBuild> build);
bool HasPendingDraw();

// Completes the pending inline draw if there is one (ctx null at the stop).
void TakePendingInlineDraw(PPCContext* ctx, std::uint8_t* base, std::string_view taken_by);
// Posts a taken quad; answers JSON members saying what happened.
std::string PostInlineQuad(PPCContext* ctx, std::uint8_t* base, PendingDraw& draw,
                           std::shared_ptr<InlineBuild> build, std::string_view taken_by);

// A taken quad on the translation thread, behind its own capture task.
class QuadTakeTask final : public StageTask {
 public:
  QuadTakeTask(std::shared_ptr<InlineBuild> build, std::vector<std::uint8_t> bytes)
      : build_(std::move(build)), bytes_(std::move(bytes)) {}
  void Run() override;
  bool DiscardAfterStop() const override { return true; }

 private:
  std::shared_ptr<InlineBuild> build_;
  std::vector<std::uint8_t> bytes_;
};

// A constant image (4096 bytes: 256 registers of x, y, z, w floats in host
// order) as a JSON array of [i,x,y,z,w] for its first `registers` registers,
// all-zero ones left out when asked; "not-whole" for any other size.
std::string DescribeConstants(std::span<const std::uint8_t> image, std::uint32_t registers, bool skip_zero);
// A capture's constant trace (whole 16-byte registers from register 0; a
// partial last register is left out) as the elements [i,x,y,z,w] of its
// registers with a non-zero word, comma-separated, without brackets.
std::string DescribeConstantTrace(std::span<const std::uint8_t> trace);

// A bound texture as the frame trace reports it: "reg", "key", "resolved",
// "format", "size", "levels", "mapping", "filter", "address", "version".
std::string DescribeTraceTexture(const TextureBinding& texture);
// The quad a take completes, as JSON members for the frame trace: who took
// it, its vertices, shaders, targets, render state, textures and constants.
std::string DescribeInlineDraw(const PendingDraw& draw, const InlineBuild& build, std::string_view taken_by);

// Swaps each whole 32-bit word of bytes in place (guest order to host order).
void SwapWords(std::uint8_t* bytes, std::size_t size);

}  // namespace gpu
