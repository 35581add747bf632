/*
 * Runs the menu layer's life: Initialize starts RmlUi and loads the fonts and the two standing
 * documents, Draw does the work of a frame, and Shutdown takes it apart in a strict order.
 * Document listeners and the key prompt leave notes, such as a pending action or a captured key;
 * Draw carries them out first, then polls input, lays out and renders. Opening or closing a screen
 * leads to UpdateVisibility, which shows or hides documents and keeps the layer registered with
 * the presenter while something is visible. All of this shares one RmlUi context, and nothing is
 * drawn without it.
 */
#include "menu/ui/menu_ui.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <optional>
#include <string>

#include <vantor/logging.h>

#include "controls/devices.h"
#include "menu/ui/embedded_assets.h"
#include "platform/environment.h"

namespace quenmark::menu {
namespace {

constexpr size_t kDrawerOrder = 2000;
constexpr int64_t kCaptureSeconds = 5;
constexpr int64_t kLongestCaptureSeconds = 600;

// A key capture waits 5 s for its key. Programs driven by a test on a loaded
// machine may be given longer (QUENMARK_TEST_KEY_CAPTURE_SECONDS, 1 to 600):
// their keys can arrive later than a player's. Any other value keeps 5 s.
int64_t CaptureTimeoutNs() {
  static const int64_t timeout = [] {
    int64_t seconds = kCaptureSeconds;
    if (const std::optional<std::string> text =
            platform::GetEnvironmentVariable("QUENMARK_TEST_KEY_CAPTURE_SECONDS")) {
      int64_t given = 0;
      const char* end = text->data() + text->size();
      const auto [stop, error] = std::from_chars(text->data(), end, given);
      // The whole text must be a number: 30 gives 30 s, while "30s" stops early and keeps the
      // default.
      if (error == std::errc() && stop == end && given >= 1 && given <= kLongestCaptureSeconds) seconds = given;
    }
    return seconds * 1'000'000'000;
  }();
  return timeout;
}

struct FontFace {
  const char* file;
  const char* family;
  int weight;
};
// LoadFontFace also gets the 400 rows as fallback faces, for characters that the chosen font
// lacks.
constexpr FontFace kFontFaces[] = {
    {"fonts/RobotoCondensed-Regular.ttf", "Roboto Condensed", 400},
    {"fonts/RobotoCondensed-Bold.ttf", "Roboto Condensed", 700},
    {"fonts/RobotoCondensed-Medium.ttf", "Roboto Condensed", 500},
    {"fonts/Roboto-Regular.ttf", "Roboto", 400},
};

spdlog::logger* CoreLog() { return vantor::GetLoggerRaw(vantor::RegisterLogCategory("core")); }

}  // namespace

Ui::Ui() = default;

Ui::~Ui() { Shutdown(); }

int64_t Ui::Now() const {
  if (clock) return clock();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The frame-rate and status documents do not count, so on their own they do not send the keys to
// RmlUi.
bool Ui::MenuShown() const {
  return context_ && (panel_.document() || setup_screen_.document() || dialog_document_ || controls_.document() ||
                      game_menu_document_);
}

void Ui::MoveMouseOut() {
  if (context_) context_->ProcessMouseMove(-1, -1, 0);
}

// Drops the callback without calling it, unlike the timeout in Draw, which delivers an empty
// string.
void Ui::CancelKeyCapture() {
  key_capture_ = nullptr;
  captured_key_.clear();
}

void Ui::CloseControlsScreen() {
  controls_.Close();
  controls_open = false;
  setup_screen_.SetControlsOpen(false);
}

bool Ui::Initialize(vantor::ui::ImmediateDrawer& drawer, vantor::ui::Presenter* presenter) {
  if (initialized_) return true;
  file_interface_ = std::make_unique<AssetFiles>();
  render_interface_ = std::make_unique<RenderInterface>(&drawer);
  presenter_ = presenter;
  // RmlUi needs its interfaces before Rml::Initialise, and they must live until after
  // Rml::Shutdown.
  Rml::SetFileInterface(file_interface_.get());
  Rml::SetRenderInterface(render_interface_.get());
  Rml::SetSystemInterface(&text_system_);
  if (!Rml::Initialise()) {
    if (auto* log = CoreLog()) log->error("[quenmark] UI: RmlUi did not initialize");
    return false;
  }
  // Set before the context is made, so that Shutdown still cleans up RmlUi when CreateContext
  // fails and the result is false.
  initialized_ = true;
  for (const FontFace& face : kFontFaces) {
    // RmlUi goes on reading the font from these bytes; they are compiled in and outlive it.
    const std::span<const unsigned char> bytes = FindAsset(face.file);
    const bool loaded = !bytes.empty() &&
                        Rml::LoadFontFace(Rml::Span<const Rml::byte>(bytes.data(), bytes.size()), 0, face.family,
                                          Rml::Style::FontStyle::Normal,
                                          static_cast<Rml::Style::FontWeight>(face.weight), face.weight == 400);
    if (!loaded) {
      if (auto* log = CoreLog()) log->warn("[quenmark] UI: the font {} did not load", face.file);
    }
  }
  context_ = Rml::CreateContext("game", Rml::Vector2i(1, 1));
  if (context_) {
    fps_document_ = context_->LoadDocument("fps.rml");
    status_document_ = context_->LoadDocument("status.rml");
    if (status_document_) {
      status_events_ = std::make_unique<MenuEvents>();
      status_document_->AddEventListener("click", status_events_.get());
    }
  }
  if (!fps_document_) {
    if (auto* log = CoreLog()) log->warn("[quenmark] UI: the frame rate document did not load");
  }
  rate_updated_at_ = Now();
  pad_navigator_.Initialize();
  return context_ != nullptr;
}

void Ui::Shutdown() {
  if (!initialized_) return;
  // The drawer leaves first. With presenter_ null, the UpdateVisibility calls made by the closing
  // steps below cannot register it again.
  if (presenter_ && drawer_registered_) presenter_->RemoveUIDrawerFromUIThread(this);
  presenter_ = nullptr;
  drawer_registered_ = false;
  CloseGameMenu();
  if (status_document_ && status_events_) status_document_->RemoveEventListener("click", status_events_.get());
  status_events_.reset();
  status_document_ = nullptr;
  status_shown = false;
  game_menu_enabled = false;
  open_game_menu_ = nullptr;
  CancelKeyCapture();
  CloseDialog();
  panel_.Close();
  controls_.Close();
  controls_open = false;
  setup_screen_.SetControlsOpen(false);
  panel_open = false;
  pad_navigator_.Shutdown();
  controls::DeviceMonitor::Get().Shutdown();
  frame_hook = nullptr;
  setup_screen_.Close();
  fps_overlay = false;
  setup_open = false;
  // Destroys the context and its documents, so the pointers to them are cleared afterwards and the
  // interfaces, still used until here, are freed last.
  Rml::Shutdown();
  initialized_ = false;
  context_ = nullptr;
  fps_document_ = nullptr;
  Rml::SetRenderInterface(nullptr);
  Rml::SetFileInterface(nullptr);
  render_interface_.reset();
  file_interface_.reset();
  Rml::SetSystemInterface(nullptr);
}

void Ui::Draw(vantor::ui::UIDrawContext& draw_context) {
  if (!context_) return;
  if (dialog_events_ && dialog_events_->pending && dialog_events_->pending_index < dialog_events_->actions.size()) {
    // The action is copied before CloseDialog destroys the list it sits in, and runs with the
    // dialog gone, so it may open another.
    std::function<void()> action = dialog_events_->actions[dialog_events_->pending_index].action;
    CloseDialog();
    if (action) action();
  }
  // Each callback is moved out first: it may close the bar and so destroy
  // the listener it came from.
  for (std::unique_ptr<MenuEvents>* events : {&game_menu_events_, &status_events_}) {
    // The loop holds the addresses of the owners, not the listeners, so status_events_ is read
    // only after the bar's callback, which may have shut the layer down.
    if (*events && (*events)->pending) {
      std::function<void()> callback = std::move((*events)->pending);
      (*events)->pending = nullptr;
      callback();
    }
  }
  if (key_capture_ && (!captured_key_.empty() || Now() - capture_started_ > CaptureTimeoutNs())) {
    // Emptied before the call, because the callback may ask for another key through CaptureKey. On
    // a timeout the text is empty.
    std::function<void(std::string)> deliver = std::move(key_capture_);
    key_capture_ = nullptr;
    std::string text = std::move(captured_key_);
    captured_key_.clear();
    deliver(std::move(text));
  }
  panel_.RunPending();
  PollInput();
  // The callbacks and the frame hook above may have called Shutdown, so the context is tested
  // again.
  if (!context_) return;
  const int32_t width = draw_context.render_target_width();
  const int32_t height = draw_context.render_target_height();
  if (width < 1 || height < 1) return;
  if (width != canvas_width_ || height != canvas_height_) {
    canvas_width_ = width;
    canvas_height_ = height;
    context_->SetDimensions(Rml::Vector2i(width, height));
    // Layouts are made for a height of 720: 1080 lines give 1.5, and anything lower than 720 stays
    // at 1.
    context_->SetDensityIndependentPixelRatio(std::max(static_cast<float>(height) / 720.0f, 1.0f));
    const float ratio = context_->GetDensityIndependentPixelRatio();
    panel_.Layout(width, height, ratio);
    controls_.Layout(width, height, ratio);
  }
  if (fps_document_ && fps_document_->IsVisible()) UpdateFrameRate();
  setup_screen_.UpdateLogo(*render_interface_);
  context_->Update();
  // Scrolling needs the positions from the first Update; a second one brings the scrolled layout
  // up to date before rendering.
  if (panel_.ApplyPendingScroll()) context_->Update();
  render_interface_->BeginFrame(draw_context, width, height);
  context_->Render();
  render_interface_->EndFrame();
  // Each frame asks for the next while something is shown, since input polling and the notice and
  // hint times advance in Draw. The condition has to match the one in UpdateVisibility.
  if (presenter_ && (fps_overlay || setup_open || panel_open || controls_open || game_menu_open || status_shown ||
                     dialog_open)) {
    presenter_->RequestUIPaintFromUIThread();
  }
}

void Ui::UpdateVisibility() {
  // Comes first because it sets status_shown, which decides below whether the drawer is wanted.
  RefreshStatus();
  const bool covered = panel_.document() || controls_.document() || dialog_document_;
  if (game_menu_document_) {
    // A panel, the controls screen or a dialog hides the bar; when the last of them is gone it
    // returns with the focus on the button last used.
    if (covered) {
      if (game_menu_document_->IsVisible()) game_menu_document_->Hide();
    } else if (!game_menu_document_->IsVisible()) {
      game_menu_document_->Show(Rml::ModalFlag::None, Rml::FocusFlag::Document);
      if (game_menu_events_) {
        if (Rml::Element* button = game_menu_document_->GetElementById(game_menu_events_->focused_id)) {
          button->Focus();
        }
      }
    }
  }
  if (fps_document_) {
    fps_document_->SetClass("menu-open", game_menu_open);
    const bool wanted = fps_overlay && !setup_open && !covered;
    if (wanted && !fps_document_->IsVisible()) {
      // Counting restarts here, so the first value does not average over the time the overlay was
      // hidden.
      frames_at_update_ = frames_drawn;
      rate_updated_at_ = Now();
      fps_document_->Show(Rml::ModalFlag::None, Rml::FocusFlag::None);
    } else if (!wanted && fps_document_->IsVisible()) {
      fps_document_->Hide();
    }
  }
  if (presenter_) {
    const bool wanted = fps_overlay || setup_open || panel_open || controls_open || game_menu_open ||
                        status_shown || dialog_open;
    if (wanted != drawer_registered_) {
      drawer_registered_ = wanted;
      if (wanted) {
        presenter_->AddUIDrawerFromUIThread(this, kDrawerOrder);
      } else {
        presenter_->RemoveUIDrawerFromUIThread(this);
      }
    }
  }
}

bool Ui::OpenSetupScreen(SetupState& state, SetupScreen::Actions actions) {
  MoveMouseOut();
  if (!context_ || !setup_screen_.Show(context_, state, std::move(actions))) return false;
  RaiseStatus();
  setup_open = true;
  setup_screen_.UpdateHints(pad_hints_);
  ++generation;
  UpdateVisibility();
  return true;
}

void Ui::UpdateSetupScreen(SetupState& state) {
  if (!context_) return;
  MoveMouseOut();
  // Fetched before Close and handed to Show again, so the rebuilt screen keeps its callbacks.
  SetupScreen::Actions actions = setup_screen_.actions();
  setup_screen_.Close();
  setup_screen_.Show(context_, state, std::move(actions));
  RaiseStatus();
}

// The setup screen's body covers the whole window: a notice queued before it
// opened (an interrupted earlier session) stays above it.
void Ui::RaiseStatus() {
  if (status_document_ && status_document_->IsVisible()) status_document_->PullToFront();
}

void Ui::CloseSetupScreen() {
  CancelKeyCapture();
  CloseDialog();
  ClosePanels();
  setup_screen_.Close();
  setup_open = false;
  UpdateVisibility();
}

void Ui::ClosePanels() {
  ++generation;
  CloseControlsScreen();
  panel_.Close();
  panel_open = false;
  UpdateVisibility();
}

void Ui::OpenPanel(const std::string& title, const std::vector<std::string>& tabs, int32_t selected_tab,
                   std::vector<PanelRow> rows, std::function<void(int32_t)> on_tab, std::function<void()> on_close,
                   const std::string& focus_key) {
  if (!context_) return;
  // The panel and the controls screen exclude each other: here the controls close, and
  // OpenControls closes the panel.
  CloseControlsScreen();
  ++generation;
  MoveMouseOut();
  panel_open = panel_.Open(context_, title, tabs, selected_tab, std::move(rows), std::move(on_tab),
                           std::move(on_close), focus_key, setup_screen_.document() != nullptr);
  panel_.ShowHints(pad_hints_);
  UpdateVisibility();
}

void Ui::OpenControls(controls::Config config, Controls::SaveCallback save, std::function<void()> close,
                      std::string menu_key) {
  if (!context_) return;
  ++generation;
  controls::DeviceMonitor::Get().StopRumble();
  CancelKeyCapture();
  panel_.Close();
  panel_open = false;
  controls_open = controls_.Open(context_, std::move(config), std::move(save), std::move(close), std::move(menu_key),
                                 setup_screen_.document() != nullptr);
  setup_screen_.SetControlsOpen(controls_open);
  controls_.UpdateHints(pad_hints_);
  UpdateVisibility();
}

void Ui::CaptureKey(std::function<void(std::string)> callback) {
  // A second request replaces the first, whose callback is then not called. Draw delivers the key,
  // or an empty text after the timeout.
  key_capture_ = std::move(callback);
  captured_key_.clear();
  capture_started_ = Now();
}

}  // namespace quenmark::menu
