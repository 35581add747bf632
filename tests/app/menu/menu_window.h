// Test helper: the menu layer on a real window under a private X server,
// painted by a software presenter, with SDL events pushed into the queue as a
// player's keys and mouse would put them there.
#pragma once

#include <SDL.h>

#include <cstdint>
#include <memory>

#include <vantor/ui/raster_drawer.h>
#include <vantor/ui/window.h>
#include <vantor/ui/windowed_app_context.h>

#include "menu/ui/menu_ui.h"
#include "xvfb_display.h"

namespace quenmark::menu::testing {

class MenuWindow {
 public:
  // `below` receives what the menu layer leaves to the game; may be null.
  explicit MenuWindow(vantor::ui::WindowInputListener* below = nullptr) : below_(below) {
    if (!xvfb_.ok() || !context_.Initialize()) return;
    window_ = vantor::ui::Window::Create(context_, "menu", 1280, 720);
    if (!window_ || !window_->Open()) return;
    presenter_ = std::make_unique<vantor::ui::SoftwarePresenter>(&context_);
    window_->SetPresenter(presenter_.get());
    if (!ui.Initialize(drawer_, presenter_.get())) return;
    if (below_) window_->AddInputListener(below_, 0);
    window_->AddInputListener(ui.input_listener(), UINT64_MAX - 1);
    ok_ = true;
  }
  ~MenuWindow() {
    if (window_) {
      window_->RemoveInputListener(ui.input_listener());
      if (below_) window_->RemoveInputListener(below_);
    }
    ui.Shutdown();
    if (window_) window_->SetPresenter(nullptr);
    presenter_.reset();
    window_.reset();
  }
  MenuWindow(const MenuWindow&) = delete;
  MenuWindow& operator=(const MenuWindow&) = delete;

  bool ok() const { return ok_; }
  uint32_t window_id() const { return window_->sdl_window_id(); }
  vantor::ui::SoftwarePresenter& presenter() { return *presenter_; }

  bool Push(SDL_Event event) {
    if (SDL_PushEvent(&event) != 1) return false;
    context_.PumpEvents();
    return true;
  }
  // A press and a release of the key.
  bool Key(SDL_Keycode key) {
    for (Uint32 type : {Uint32(SDL_KEYDOWN), Uint32(SDL_KEYUP)}) {
      SDL_Event event{};
      event.type = type;
      event.key.windowID = window_id();
      event.key.state = type == SDL_KEYDOWN ? SDL_PRESSED : SDL_RELEASED;
      event.key.keysym.sym = key;
      event.key.keysym.scancode = SDL_GetScancodeFromKey(key);
      if (!Push(event)) return false;
    }
    return true;
  }
  void Paint() { presenter_->PaintFromUIThread(); }

 private:
  vantor::test::XvfbDisplay xvfb_{"1600x1200x24"};
  vantor::ui::SDLWindowedAppContext context_;
  std::unique_ptr<vantor::ui::Window> window_;
  std::unique_ptr<vantor::ui::SoftwarePresenter> presenter_;
  vantor::ui::RasterImmediateDrawer drawer_;
  vantor::ui::WindowInputListener* below_ = nullptr;
  bool ok_ = false;

 public:
  Ui ui;
};

}  // namespace quenmark::menu::testing
