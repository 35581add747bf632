/*
 * Runs a private Dear ImGui context for a set of dialogs and turns its output into immediate-mode
 * draws. Dialogs add themselves to the drawer, which stays registered with the presenter while it
 * has both a presenter and a dialog; a ticker thread then keeps asking the UI thread for paints.
 * On a paint, Draw starts an ImGui frame, lets the dialogs emit widgets and replays the draw lists
 * through the immediate drawer. Window events are written into the ImGui IO state, which the next
 * frame reads. Nothing appears until an immediate drawer is set.
 */
#include "vantor/ui/imgui_drawer.h"

#include <algorithm>
#include <chrono>
#include <cstddef>

#include "vantor/ui/windowed_app_context.h"

namespace vantor::ui {
namespace {

// Draw casts ImGui's vertex and index buffers to these types without converting them, so size,
// field offsets and the 16-bit index width have to match at compile time.
static_assert(sizeof(ImDrawVert) == sizeof(ImmediateVertex), "ImGui vertices are drawn as they are");
static_assert(offsetof(ImDrawVert, pos) == offsetof(ImmediateVertex, x));
static_assert(offsetof(ImDrawVert, uv) == offsetof(ImmediateVertex, u));
static_assert(offsetof(ImDrawVert, col) == offsetof(ImmediateVertex, color));
static_assert(sizeof(ImDrawIdx) == sizeof(uint16_t));

// A steady clock does not jump when the system time is changed, so frame deltas built from it stay
// meaningful.
uint64_t NowNs() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

// Switches ImGui's current context for the scope (dialogs of several drawers).
class ContextScope {
 public:
  explicit ContextScope(ImGuiContext* context) : previous_(ImGui::GetCurrentContext()) {
    ImGui::SetCurrentContext(context);
  }
  ~ContextScope() { ImGui::SetCurrentContext(previous_); }

 private:
  ImGuiContext* previous_;
};

// Keys are taken from the game only while ImGui edits text, and never the
// function keys, so the overlay bindings (F3, F4, ...) still close overlays.
bool TakesKey(const ImGuiIO& io, uint16_t key) { return io.WantTextInput && !(key >= 0x70 && key <= 0x87); }

// Gives the index into ImGui's MouseDown array, or -1 for other buttons; callers must test for -1
// before indexing.
int ImGuiMouseButton(int32_t button) {
  switch (static_cast<MouseButton>(button)) {
    case MouseButton::kLeft: return 0;
    case MouseButton::kRight: return 1;
    case MouseButton::kMiddle: return 2;
    case MouseButton::kX1: return 3;
    case MouseButton::kX2: return 4;
    default: return -1;
  }
}

}  // namespace

ImGuiDrawer::ImGuiDrawer(Window* window, size_t z_order, FontFunction fonts, StyleFunction style)
    : window_(window), z_order_(z_order), font_function_(std::move(fonts)), style_function_(std::move(style)),
      alive_(std::make_shared<std::atomic<bool>>(true)) {
  // CreateContext and the setup below work on ImGui's global current context, so the caller's
  // context is put back once setup is done.
  ImGuiContext* previous = ImGui::GetCurrentContext();
  context_ = ImGui::CreateContext();
  ImGui::SetCurrentContext(context_);
  ImGuiIO& io = ImGui::GetIO();
  // Null file names keep ImGui from reading or writing its settings and log files in the working
  // directory.
  io.IniFilename = nullptr;
  io.LogFilename = nullptr;
  // Tells ImGui that VtxOffset is honoured (Draw passes it on as base_vertex), so one draw list
  // may hold more than 65536 vertices despite 16-bit indices.
  io.BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
  // Keys are indexed by their Windows virtual-key codes.
  io.KeyMap[ImGuiKey_Tab] = 0x09;
  io.KeyMap[ImGuiKey_LeftArrow] = 0x25;
  io.KeyMap[ImGuiKey_RightArrow] = 0x27;
  io.KeyMap[ImGuiKey_UpArrow] = 0x26;
  io.KeyMap[ImGuiKey_DownArrow] = 0x28;
  io.KeyMap[ImGuiKey_PageUp] = 0x21;
  io.KeyMap[ImGuiKey_PageDown] = 0x22;
  io.KeyMap[ImGuiKey_Home] = 0x24;
  io.KeyMap[ImGuiKey_End] = 0x23;
  io.KeyMap[ImGuiKey_Insert] = 0x2D;
  io.KeyMap[ImGuiKey_Delete] = 0x2E;
  io.KeyMap[ImGuiKey_Backspace] = 0x08;
  io.KeyMap[ImGuiKey_Space] = 0x20;
  io.KeyMap[ImGuiKey_Enter] = 0x0D;
  io.KeyMap[ImGuiKey_Escape] = 0x1B;
  io.KeyMap[ImGuiKey_A] = 'A';
  io.KeyMap[ImGuiKey_C] = 'C';
  io.KeyMap[ImGuiKey_V] = 'V';
  io.KeyMap[ImGuiKey_X] = 'X';
  io.KeyMap[ImGuiKey_Y] = 'Y';
  io.KeyMap[ImGuiKey_Z] = 'Z';
  ImGui::StyleColorsDark();
  if (style_function_) style_function_(ImGui::GetStyle(), style_);
  if (font_function_) font_function_(io.Fonts);
  // Covers both a missing font callback and one that adds nothing, so there is a font to draw text
  // with.
  if (io.Fonts->Fonts.empty()) io.Fonts->AddFontDefault();
  ImGui::SetCurrentContext(previous);
  // Comes last because the input handlers use context_, which has to be fully set up before events
  // arrive.
  if (window_) window_->AddInputListener(this, z_order_);
}

ImGuiDrawer::~ImGuiDrawer() {
  // Joins the thread first so that it posts no more calls. Calls already queued hold a raw this
  // pointer, and clearing alive_ next makes them return without touching the drawer.
  StopTicker();
  *alive_ = false;
  if (window_) window_->RemoveInputListener(this);
  // Unregisters from the presenter, which would otherwise keep a dangling pointer in its drawer
  // list.
  SetPresenter(nullptr);
  font_texture_.reset();
  ImGuiContext* previous = ImGui::GetCurrentContext();
  ImGui::DestroyContext(context_);
  // If the destroyed context was the current one, it must not be made current again.
  if (previous != context_) ImGui::SetCurrentContext(previous);
}

void ImGuiDrawer::SetPresenter(Presenter* presenter) {
  if (presenter_ == presenter) return;
  if (presenter_ && registered_) presenter_->RemoveUIDrawerFromUIThread(this);
  // Clearing the flag makes UpdateRegistration see a change and register with the new presenter
  // when there are dialogs. A ticker that is already running carries over, since its posted call
  // reads presenter_ when it runs.
  registered_ = false;
  presenter_ = presenter;
  UpdateRegistration();
}

void ImGuiDrawer::SetImmediateDrawer(ImmediateDrawer* drawer) {
  if (immediate_drawer_ == drawer) return;
  // The font texture was made by the old drawer, so it is dropped here together with the id ImGui
  // holds for it. EnsureFontTexture builds a new one on the next Draw.
  font_texture_.reset();
  {
    ContextScope scope(context_);
    ImGui::GetIO().Fonts->SetTexID(nullptr);
  }
  immediate_drawer_ = drawer;
}

void ImGuiDrawer::AddDialog(ImGuiDialog* dialog) {
  // Adding the same dialog twice keeps one entry, so it is drawn once per frame.
  if (std::find(dialogs_.begin(), dialogs_.end(), dialog) == dialogs_.end()) dialogs_.push_back(dialog);
  UpdateRegistration();
}

void ImGuiDrawer::RemoveDialog(ImGuiDialog* dialog) {
  dialogs_.erase(std::remove(dialogs_.begin(), dialogs_.end(), dialog), dialogs_.end());
  UpdateRegistration();
}

// The reference points into context_, so it outlives the scope that restores the previous context
// and is valid until the drawer is destroyed.
ImGuiIO& ImGuiDrawer::GetIO() {
  ContextScope scope(context_);
  return ImGui::GetIO();
}

// ImGui updates these flags when a frame starts, so the answer describes the last frame drawn, not
// events received since.
bool ImGuiDrawer::WantsInput() const {
  ContextScope scope(context_);
  const ImGuiIO& io = ImGui::GetIO();
  return io.WantCaptureKeyboard || io.WantCaptureMouse;
}

// Compares the wanted state (a presenter and at least one dialog) with registered_ and acts on a
// change. When already registered, a changed dialog list just needs a repaint.
void ImGuiDrawer::UpdateRegistration() {
  bool want = presenter_ && !dialogs_.empty();
  if (want == registered_) {
    if (want) presenter_->RequestUIPaintFromUIThread();
    return;
  }
  registered_ = want;
  if (want) {
    // Zero makes the first Draw use a 1/60 s step, so the time spent hidden does not count as one
    // huge frame.
    last_frame_ns_ = 0;
    presenter_->AddUIDrawerFromUIThread(this, z_order_);
    StartTicker();
  } else {
    StopTicker();
    if (presenter_) presenter_->RemoveUIDrawerFromUIThread(this);
  }
}

// While dialogs are shown, asks for a paint about 30 times a second so that
// live figures move; stops as soon as the last dialog goes.
void ImGuiDrawer::StartTicker() {
  if (ticker_.joinable() || !window_) return;
  ticking_ = std::make_shared<std::atomic<bool>>(true);
  // The thread holds its own reference to the flag, so replacing ticking_ for a later ticker
  // cannot affect the one it polls.
  auto ticking = ticking_;
  std::weak_ptr<std::atomic<bool>> alive = alive_;
  WindowedAppContext* app_context = &window_->app_context();
  ticker_ = std::thread([this, ticking, alive, app_context] {
    while (*ticking) {
      std::this_thread::sleep_for(std::chrono::milliseconds(33));
      if (!*ticking) break;
      // Presenter state belongs to the UI thread, so the ticker posts a call instead of requesting
      // the paint itself. The weak alive token is checked before any member is read.
      app_context->CallInUIThread([this, alive] {
        auto token = alive.lock();
        if (token && *token && presenter_ && registered_) presenter_->RequestUIPaintFromUIThread();
      });
    }
  });
}

void ImGuiDrawer::StopTicker() {
  // The flag must be cleared before the join, or the loop would not end. The join can last for the
  // rest of the 33 ms sleep.
  if (ticking_) *ticking_ = false;
  if (ticker_.joinable()) ticker_.join();
}

// Expects context_ to be current, as it is inside Draw. If MakeTexture returns null, font_texture_
// stays empty and the next Draw tries again.
void ImGuiDrawer::EnsureFontTexture() {
  if (font_texture_ || !immediate_drawer_) return;
  ImGuiIO& io = ImGui::GetIO();
  unsigned char* pixels = nullptr;
  int width = 0;
  int height = 0;
  io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
  font_texture_ = immediate_drawer_->MakeTexture(static_cast<uint32_t>(width), static_cast<uint32_t>(height),
                                                 ImmediateTextureFilter::kLinear, false, pixels);
  io.Fonts->SetTexID(font_texture_.get());
}

void ImGuiDrawer::Draw(UIDrawContext& draw_context) {
  if (!immediate_drawer_ || dialogs_.empty()) return;
  ContextScope scope(context_);
  ImGuiIO& io = ImGui::GetIO();
  float width = static_cast<float>(draw_context.render_target_width());
  float height = static_cast<float>(draw_context.render_target_height());
  if (width < 1.0f || height < 1.0f) return;
  io.DisplaySize = ImVec2(width, height);
  uint64_t now = NowNs();
  // Falls back to 1/60 s on the first frame or when the clock has not advanced, because ImGui
  // requires a positive step. With 33,000,000 ns since the last frame the step is 0.033 s.
  io.DeltaTime = last_frame_ns_ && now > last_frame_ns_ ? static_cast<float>(now - last_frame_ns_) / 1e9f : 1.0f / 60.0f;
  if (io.DeltaTime <= 0.0f) io.DeltaTime = 1.0f / 60.0f;
  last_frame_ns_ = now;
  EnsureFontTexture();

  ImGui::NewFrame();
  // A dialog may close itself (and others) while drawing.
  std::vector<ImGuiDialog*> snapshot = dialogs_;
  for (ImGuiDialog* dialog : snapshot) {
    // Compares pointers without dereferencing them, so a dialog destroyed by an earlier one in
    // this loop is skipped.
    if (std::find(dialogs_.begin(), dialogs_.end(), dialog) != dialogs_.end()) dialog->OnDraw(io);
  }
  ImGui::Render();
  ImDrawData* data = ImGui::GetDrawData();
  if (!data || data->CmdListsCount == 0) return;

  immediate_drawer_->Begin(draw_context, width, height);
  for (int n = 0; n < data->CmdListsCount; ++n) {
    const ImDrawList* list = data->CmdLists[n];
    ImmediateDrawBatch batch;
    batch.vertices = reinterpret_cast<const ImmediateVertex*>(list->VtxBuffer.Data);
    batch.vertex_count = static_cast<uint32_t>(list->VtxBuffer.Size);
    batch.indices = reinterpret_cast<const uint16_t*>(list->IdxBuffer.Data);
    batch.index_count = static_cast<uint32_t>(list->IdxBuffer.Size);
    immediate_drawer_->BeginBatch(batch);
    for (const ImDrawCmd& cmd : list->CmdBuffer) {
      if (cmd.UserCallback || cmd.ElemCount == 0) continue;
      ImmediateDraw draw;
      draw.primitive_type = ImmediatePrimitiveType::kTriangles;
      draw.count = cmd.ElemCount;
      draw.index_offset = cmd.IdxOffset;
      // Indices are relative to the command's own vertex offset: index 5 with VtxOffset 70000
      // means vertex 70005.
      draw.base_vertex = cmd.VtxOffset;
      // Texture ids are taken to be ImmediateTexture pointers, as set in EnsureFontTexture; a
      // dialog that draws images must pass the same kind of pointer.
      draw.texture = static_cast<ImmediateTexture*>(cmd.TextureId);
      draw.scissor = true;
      // ClipRect holds left, top, right and bottom in the units of DisplaySize, the same space
      // that was given to Begin.
      draw.scissor_left = cmd.ClipRect.x;
      draw.scissor_top = cmd.ClipRect.y;
      draw.scissor_right = cmd.ClipRect.z;
      draw.scissor_bottom = cmd.ClipRect.w;
      immediate_drawer_->DrawIndexed(draw);
    }
    immediate_drawer_->EndBatch();
  }
  immediate_drawer_->End();
}

void ImGuiDrawer::OnKeyDown(KeyEvent& e) {
  if (dialogs_.empty()) return;
  ContextScope scope(context_);
  ImGuiIO& io = ImGui::GetIO();
  uint16_t key = e.key_code();
  if (key < 512) io.KeysDown[key] = true;
  io.KeyCtrl = e.ctrl;
  io.KeyShift = e.shift;
  io.KeyAlt = e.alt;
  io.KeySuper = e.super;
  if (TakesKey(io, key)) e.handled = true;
  if (presenter_) presenter_->RequestUIPaintFromUIThread();
}

// Releases are recorded even with no dialog left; otherwise a key held while the last dialog
// closed would still look pressed when the next one opens.
void ImGuiDrawer::OnKeyUp(KeyEvent& e) {
  ContextScope scope(context_);
  ImGuiIO& io = ImGui::GetIO();
  uint16_t key = e.key_code();
  if (key < 512) io.KeysDown[key] = false;
  io.KeyCtrl = e.ctrl;
  io.KeyShift = e.shift;
  io.KeyAlt = e.alt;
  io.KeySuper = e.super;
  if (!dialogs_.empty() && TakesKey(io, key)) e.handled = true;
}

void ImGuiDrawer::OnKeyChar(KeyCharEvent& e) {
  if (dialogs_.empty()) return;
  ContextScope scope(context_);
  ImGuiIO& io = ImGui::GetIO();
  if (io.WantTextInput) {
    // Characters are queued for text fields apart from the key state, and are dropped while no
    // field is being edited.
    io.AddInputCharacter(static_cast<unsigned int>(e.character));
    e.handled = true;
  }
}

void ImGuiDrawer::OnMouseDown(MouseEvent& e) {
  if (dialogs_.empty()) return;
  ContextScope scope(context_);
  ImGuiIO& io = ImGui::GetIO();
  io.MousePos = ImVec2(static_cast<float>(e.x), static_cast<float>(e.y));
  int b = ImGuiMouseButton(e.button);
  if (b >= 0) io.MouseDown[b] = true;
  if (io.WantCaptureMouse) e.handled = true;
  if (presenter_) presenter_->RequestUIPaintFromUIThread();
}

void ImGuiDrawer::OnMouseMove(MouseEvent& e) {
  if (dialogs_.empty()) return;
  ContextScope scope(context_);
  ImGuiIO& io = ImGui::GetIO();
  io.MousePos = ImVec2(static_cast<float>(e.x), static_cast<float>(e.y));
  if (io.WantCaptureMouse) e.handled = true;
}

// Like OnKeyUp, clears the button even without dialogs so that it cannot stay stuck down.
void ImGuiDrawer::OnMouseUp(MouseEvent& e) {
  ContextScope scope(context_);
  ImGuiIO& io = ImGui::GetIO();
  int b = ImGuiMouseButton(e.button);
  if (b >= 0) io.MouseDown[b] = false;
  if (!dialogs_.empty() && io.WantCaptureMouse) e.handled = true;
}

void ImGuiDrawer::OnMouseWheel(MouseEvent& e) {
  if (dialogs_.empty()) return;
  ContextScope scope(context_);
  ImGuiIO& io = ImGui::GetIO();
  // One wheel notch is 120 units, so scroll_y of 240 adds 2.0. The value is added, not assigned,
  // because several events can arrive before the next frame consumes them.
  io.MouseWheel += static_cast<float>(e.scroll_y) / 120.0f;
  io.MouseWheelH += static_cast<float>(e.scroll_x) / 120.0f;
  if (io.WantCaptureMouse) e.handled = true;
}

// Registration happens before the derived constructor has run, so no paint may come in between:
// create dialogs on the UI thread. The drawer is held as a raw pointer and must outlive the
// dialog.
ImGuiDialog::ImGuiDialog(ImGuiDrawer* drawer) : drawer_(drawer) {
  if (drawer_) drawer_->AddDialog(this);
}

ImGuiDialog::~ImGuiDialog() {
  if (drawer_) drawer_->RemoveDialog(this);
}

}  // namespace vantor::ui
