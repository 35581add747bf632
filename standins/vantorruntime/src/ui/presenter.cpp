/*
 * Keeps the list of UI drawers in z order and paints them into a frame that the derived class
 * opens and finishes. Requests are merged into one posted call, which runs BeginPaint, the drawers
 * and EndPaint in turn and then updates the timing counters. The drawer list and paint flags have
 * no lock, so they belong to the UI thread.
 */
#include "vantor/ui/presenter.h"

#include <algorithm>
#include <chrono>

#include "vantor/perf.h"
#include "vantor/ui/window.h"
#include "vantor/ui/windowed_app_context.h"

namespace vantor::ui {

Presenter::~Presenter() {
  *alive_ = false;
  // Detaches from the window, which would otherwise keep a pointer to a destroyed presenter.
  if (window_ && window_->presenter() == this) window_->SetPresenter(nullptr);
}

void Presenter::AddUIDrawerFromUIThread(UIDrawer* drawer, size_t z_order) {
  if (!drawer) return;
  // Removing first means that adding a drawer again moves it instead of drawing it twice.
  RemoveUIDrawerFromUIThread(drawer);
  DrawerEntry entry{drawer, z_order, next_sequence_++};
  // Inserts before the first higher z order, so equal ones keep the order of adding. Adding 5 to
  // 0, 5, 9 gives 0, 5, 5, 9 with the new one third.
  auto it = std::find_if(drawers_.begin(), drawers_.end(), [&](const DrawerEntry& e) { return e.z_order > z_order; });
  drawers_.insert(it, entry);
  RequestUIPaintFromUIThread();
}

void Presenter::RemoveUIDrawerFromUIThread(UIDrawer* drawer) {
  auto before = drawers_.size();
  drawers_.erase(std::remove_if(drawers_.begin(), drawers_.end(), [&](const DrawerEntry& e) { return e.drawer == drawer; }),
                 drawers_.end());
  if (drawers_.size() != before) RequestUIPaintFromUIThread();
}

bool Presenter::HasUIDrawer(UIDrawer* drawer) const {
  return std::any_of(drawers_.begin(), drawers_.end(), [&](const DrawerEntry& e) { return e.drawer == drawer; });
}

void Presenter::RequestUIPaintFromUIThread() {
  // While one paint is pending, further requests are merged into it.
  if (paint_requested_ || !app_context_) return;
  paint_requested_ = true;
  std::weak_ptr<bool> alive = alive_;
  app_context_->CallInUIThreadDeferred([this, alive] {
    auto token = alive.lock();
    if (!token || !*token) return;
    PaintFromUIThread();
  });
}

void Presenter::PaintFromUIThread() {
  // Cleared before drawing, so a request made by a drawer during this paint schedules another one.
  paint_requested_ = false;
  if (painting_) return;
  int32_t width = 0;
  int32_t height = 0;
  RasterTarget* target = nullptr;
  // On false there is no target, so neither the drawers nor EndPaint run.
  if (!BeginPaint(width, height, target)) return;
  painting_ = true;
  UIDrawContext context(this, width, height, target);
  // A drawer may add or remove drawers while it draws; walk a copy and skip
  // the ones removed meanwhile.
  std::vector<DrawerEntry> snapshot = drawers_;
  for (const DrawerEntry& entry : snapshot) {
    // Matches by sequence, not by pointer: a drawer removed and added again during the paint has a
    // new number and waits for the next frame.
    bool still = std::any_of(drawers_.begin(), drawers_.end(), [&](const DrawerEntry& e) { return e.sequence == entry.sequence; });
    if (still) entry.drawer->Draw(context);
  }
  EndPaint();
  painting_ = false;
  ++paint_count_;

  // Frame time (microseconds) and frames per second of the paints.
  uint64_t now = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
  if (last_paint_ns_ != 0 && now > last_paint_ns_) {
    // Rates come from nanoseconds: two paints within a microsecond of each
    // other are a very high rate, not none.
    const uint64_t frame_ns = now - last_paint_ns_;
    perf::SetSnapshotCounter(perf::kFrameTimeMicroseconds, frame_ns / 1000);
    // Adding half the divisor rounds to nearest: 16666667 ns gives 60, where plain division would
    // give 59.
    perf::SetSnapshotCounter(perf::kFramesPerSecond, (1000000000ull + frame_ns / 2) / frame_ns);
  }
  last_paint_ns_ = now;
}

void Presenter::SetWindow(Window* window) {
  if (window_ == window) return;
  Window* old = window_;
  // Set before the hook runs, so that window() already returns the new window inside it.
  window_ = window;
  OnWindowChanged(old, window);
}

}  // namespace vantor::ui
