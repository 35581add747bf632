// Dear ImGui on the immediate drawer: the overlay dialogs draw through it.
// It is a UI drawer of the presenter while a dialog is open, and an input
// listener of its window that consumes events ImGui wants.
#pragma once

#include <imgui.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "vantor/ui/immediate_drawer.h"
#include "vantor/ui/presenter.h"
#include "vantor/ui/window.h"

namespace vantor::ui {

class ImGuiDialog;

// The runtime's own style values next to ImGui's.
struct Style {
  float font_size = 13.0f;
  float scale = 1.0f;
  uint32_t accent_color = 0xFF3FA9F5u;  // RGBA8, red in the lowest byte
};

class ImGuiDrawer final : public UIDrawer, public WindowInputListener {
 public:
  using FontFunction = std::function<void(ImFontAtlas*)>;
  using StyleFunction = std::function<void(ImGuiStyle&, Style&)>;

  ImGuiDrawer(Window* window, size_t z_order, FontFunction fonts = {}, StyleFunction style = {});
  ~ImGuiDrawer() override;
  ImGuiDrawer(const ImGuiDrawer&) = delete;
  ImGuiDrawer& operator=(const ImGuiDrawer&) = delete;

  Window* window() const { return window_; }
  void SetPresenter(Presenter* presenter);
  void SetImmediateDrawer(ImmediateDrawer* drawer);
  Presenter* presenter() const { return presenter_; }
  ImmediateDrawer* immediate_drawer() const { return immediate_drawer_; }

  void AddDialog(ImGuiDialog* dialog);
  void RemoveDialog(ImGuiDialog* dialog);
  bool HasDialogs() const { return !dialogs_.empty(); }

  ImGuiIO& GetIO();
  ImGuiContext* context() const { return context_; }
  const Style& style() const { return style_; }
  // ImGui wants the keyboard or the mouse (an overlay has the input).
  bool WantsInput() const;

  void Draw(UIDrawContext& context) override;

  void OnKeyDown(KeyEvent& e) override;
  void OnKeyUp(KeyEvent& e) override;
  void OnKeyChar(KeyCharEvent& e) override;
  void OnMouseDown(MouseEvent& e) override;
  void OnMouseMove(MouseEvent& e) override;
  void OnMouseUp(MouseEvent& e) override;
  void OnMouseWheel(MouseEvent& e) override;

 private:
  void UpdateRegistration();
  void EnsureFontTexture();
  void StartTicker();
  void StopTicker();

  Window* window_;
  size_t z_order_;
  FontFunction font_function_;
  StyleFunction style_function_;
  Style style_;
  ImGuiContext* context_ = nullptr;
  Presenter* presenter_ = nullptr;
  bool registered_ = false;
  ImmediateDrawer* immediate_drawer_ = nullptr;
  std::unique_ptr<ImmediateTexture> font_texture_;
  std::vector<ImGuiDialog*> dialogs_;
  uint64_t last_frame_ns_ = 0;
  std::shared_ptr<std::atomic<bool>> alive_;
  std::thread ticker_;
  std::shared_ptr<std::atomic<bool>> ticking_;
};

// A dialog drawn by an ImGui drawer; it registers itself while it exists.
class ImGuiDialog {
 public:
  explicit ImGuiDialog(ImGuiDrawer* drawer);
  virtual ~ImGuiDialog();
  ImGuiDialog(const ImGuiDialog&) = delete;
  ImGuiDialog& operator=(const ImGuiDialog&) = delete;
  ImGuiDrawer* imgui_drawer() const { return drawer_; }
  virtual void OnDraw(ImGuiIO& io) = 0;

 private:
  ImGuiDrawer* drawer_;
};

}  // namespace vantor::ui
