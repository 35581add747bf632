#pragma once
// The destruction order of the title's display lists: three of the title's
// destroy routines first wait, briefly and with a time limit, until every list
// handed over so far has been drawn. Two generations drive it: "delivered"
// (the title handed over its lists) and "drawn" (its list-drawing routine
// finished). The waits, their outcome and the destroys and frees made while
// lists were still undrawn are counted per kind. The hooks run in both
// renderer modes; VANTOR_NATIVE_DESTRUCTION_ORDER "0" switches the wait off
// (the counting stays on).

#include <cstdint>
#include <functional>
#include <string>

namespace gpu::destruction_order {

enum Kind : int { kDeferred = 0, kDisplay = 1, kSectorSwitch = 2 };

// What a destroy reads of the title's state when it begins.
struct TitleFacts {
  bool list_lock = false;              // the list-lock pointer is not 0
  std::uint32_t list_lock_owner = 0;   // the owning thread's identity word
  std::uint32_t thread_identity = 0;   // the calling thread's identity word
  bool between_ticks = false;          // interpolation engaged, no logic step this display frame
};

// The title's list-drawing routine finished: drawn + 1, waiters wake.
void NoteDrawn();
// The title handed its lists over: delivered + 1.
void NoteDelivered();
// A guest free: counted for the destroy running on this thread, if any.
void NoteFree();
// A counted destroy routine: counted for the destroy running on this thread, if any.
void NoteDestroy();

// The common body of the three destroy hooks: wait for drawing, run the
// routine with a fresh destruction record on this thread, count.
void Destruction(Kind kind, const TitleFacts& facts, const std::function<void()>& run);

// The counters as JSON members (callers wrap them in braces).
void Report(std::string& out);

// Tests: generations and counters to 0, and the waiting switch as given.
void ResetForTest(bool waiting);

}  // namespace gpu::destruction_order
