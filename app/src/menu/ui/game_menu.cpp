// The game-menu bar, the status document (notices, hint, shader indicator)
// and the frame-rate overlay of the menu layer.
#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "controls/devices.h"
#include "menu/ui/menu_ui.h"

namespace quenmark::menu {
namespace {

using Rml::StringUtilities::EncodeRml;

constexpr int64_t kNoticeNs = 7'000'000'000;
constexpr int64_t kHintNs = 2'500'000'000;
constexpr int64_t kRateIntervalNs = 500'000'000;
constexpr const char* kBarEvents[] = {"click", "keydown", "mouseover"};

// The markup is parsed as RML, so plain text has to be encoded by the caller. A null document or
// an unknown id changes nothing.
void SetInner(Rml::Element* document, const char* id, const std::string& markup) {
  if (!document) return;
  if (Rml::Element* element = document->GetElementById(id)) element->SetInnerRML(markup);
}

}  // namespace

// Serves both the bar and the status document, and only records the callback in pending for Draw
// to run outside RmlUi's event handling.
void Ui::MenuEvents::ProcessEvent(Rml::Event& event) {
  Rml::Element* button = event.GetTargetElement();
  while (button && button->GetTagName() != "button") button = button->GetParentNode();
  // The last button touched is remembered so that UpdateVisibility can focus it when the bar
  // returns from under a panel or dialog.
  if (button) focused_id = button->GetId();
  if (event.GetType() == "keydown" && event.GetParameter<int>("key_identifier", 0) == Rml::Input::KI_ESCAPE) {
    auto close = callbacks.find("close");
    // Without a "close" entry this stores an empty function, which also drops a click noted
    // earlier in the same frame.
    pending = close == callbacks.end() ? std::function<void()>() : close->second;
    event.StopPropagation();
    return;
  }
  if (!button) return;
  if (event.GetType() == "mouseover") {
    button->Focus();
    return;
  }
  if (event.GetType() == "click") {
    auto chosen = callbacks.find(button->GetId());
    if (chosen != callbacks.end()) pending = chosen->second;
  }
}

void Ui::EnableGameMenu(std::string key, std::string chord, std::function<void()> open) {
  game_menu_key_ = std::move(key);
  open_game_menu_ = std::move(open);
  game_menu_enabled = bool(open_game_menu_);
  // The pad chord checks the focus and the callback at the moment it is pressed, as Shutdown or a
  // later call may have emptied open_game_menu_.
  pad_navigator_.SetGameMenuChord(std::move(chord), [this] {
    if (input_focus && !input_focus()) return;
    if (open_game_menu_) open_game_menu_();
  });
}

void Ui::OpenGameMenu(std::function<void()> settings, std::function<void()> dlc, std::function<void()> exit,
                      std::function<void()> close) {
  controls::DeviceMonitor::Get().StopRumble();
  CloseGameMenu();
  if (!context_) return;
  // Puts RmlUi's pointer outside the canvas, so a mouse at rest does not hover a button of the new
  // bar and take the focus from the first one.
  MoveMouseOut();
  game_menu_document_ = context_->LoadDocument("overlay.rml");
  if (!game_menu_document_) return;
  game_menu_events_ = std::make_unique<MenuEvents>();
  game_menu_events_->callbacks = {{"overlay-settings", std::move(settings)},
                                  {"overlay-dlc", std::move(dlc)},
                                  {"overlay-exit", std::move(exit)},
                                  {"close", close},
                                  {"overlay-close", close}};
  const std::pair<const char*, const char*> tabs[] = {
      {"overlay-settings", "settings"}, {"overlay-dlc", "dlc"}, {"overlay-exit", "exit-game"}};
  for (const auto& [id, key] : tabs) {
    SetInner(game_menu_document_, id,
             "<div class='tab-plate'/><span class='tab-label'>" + EncodeRml(TextForKey(key)) + "</span>");
  }
  SetInner(game_menu_document_, "overlay-close-hint", TextForKey(pad_hints_ ? "close-pad" : "close-key"));
  for (const char* event : kBarEvents) game_menu_document_->AddEventListener(event, game_menu_events_.get());
  game_menu_document_->Show(Rml::ModalFlag::None, Rml::FocusFlag::Document);
  if (Rml::Element* first = game_menu_document_->GetElementById("overlay-settings")) first->Focus();
  game_menu_open = true;
  UpdateVisibility();
  ++generation;
}

void Ui::CloseGameMenu() {
  // Without a bar nothing else is closed either, so a dialog or panel over the setup screen stays
  // open.
  if (!game_menu_document_) return;
  // What lies over the bar goes first, while the bar's document and listener still exist: the
  // UpdateVisibility calls inside may show the bar and focus a button.
  CloseDialog();
  ClosePanels();
  CancelKeyCapture();
  for (const char* event : kBarEvents) game_menu_document_->RemoveEventListener(event, game_menu_events_.get());
  game_menu_document_->Close();
  game_menu_document_ = nullptr;
  game_menu_events_.reset();
  game_menu_open = false;
  UpdateVisibility();
}

void Ui::ShowNotice(std::string message, std::string detail, std::function<void()> action, std::string heading) {
  notices_.push_back({std::move(message), std::move(detail), std::move(action), std::move(heading)});
  RefreshStatus();
}

void Ui::ShowHint(std::string text, uint64_t delay_ms) {
  if (!status_document_) return;
  SetInner(status_document_, "hint-text", EncodeRml(text));
  // The delay turns from milliseconds into nanoseconds: 300 becomes 300'000'000. A new hint
  // replaces the running one together with its times.
  hint_start_ = Now() + static_cast<int64_t>(delay_ms) * 1'000'000;
  hint_end_ = hint_start_ + kHintNs;
  hint_active_ = true;
  RefreshStatus();
}

void Ui::SetShaderProgress(bool active, uint32_t count, float fraction) {
  if (active == shaders_compiling_ && count == shader_count_ && fraction == shader_fraction_) return;
  shaders_compiling_ = active;
  shader_count_ = count;
  shader_fraction_ = fraction;
  RefreshStatus();
}

void Ui::SetFrameRateOverlay(bool on) {
  if (!fps_document_ || on == fps_overlay) return;
  fps_overlay = on;
  UpdateVisibility();
}

void Ui::RefreshStatus() {
  if (!status_document_) return;
  const int64_t now = Now();
  // During the delay the other branch runs: the hint stays hidden but active, since the end is not
  // reached. An open game menu hides it without stopping its time.
  if (hint_active_ && hint_start_ <= now && now < hint_end_) {
    hint_visible_ = !game_menu_open;
  } else {
    hint_visible_ = false;
    if (now >= hint_end_) hint_active_ = false;
  }
  status_document_->SetClass("hint", hint_visible_);
  if (notice_shown_ && now >= notice_until_) notice_shown_ = false;
  // One notice shows at a time, in order of arrival; when its 7 s are over, the next takes its
  // place in this same pass.
  if (!notice_shown_ && !notices_.empty()) {
    Notice notice = std::move(notices_.front());
    notices_.pop_front();
    const bool headed = !notice.heading.empty();
    SetInner(status_document_, "notice-title", EncodeRml(headed ? notice.heading : notice.message));
    SetInner(status_document_, "notice-text", EncodeRml(headed ? notice.message : notice.detail));
    status_document_->SetClass("action", bool(notice.action));
    // Stored even when empty, so a click cannot run the action of the notice before.
    if (status_events_) status_events_->callbacks["notice-action"] = std::move(notice.action);
    notice_shown_ = true;
    notice_until_ = now + kNoticeNs;
  }
  status_document_->SetClass("notice", notice_shown_);
  // Over the settings panel or the controls screen the notice moves below their header,
  // where it leaves the window's close cross in sight.
  status_document_->SetClass("window-open", panel_.document() != nullptr || controls_.document() != nullptr);
  status_document_->SetClass("compiling", shaders_compiling_);
  std::string text = shader_count_ == 0
                         ? std::string(TextForKey("shaders"))
                         : FillMarker(TextForKey("shader-count"), "%u", std::to_string(shader_count_));
  if (text.size() > 127) text.resize(127);
  // RefreshStatus runs for each drawn frame, so the markup is rebuilt only when the text has
  // changed.
  if (text != shader_text_) {
    shader_text_ = text;
    SetInner(status_document_, "shader-text", shader_text_);
  }
  if (shaders_compiling_) {
    // A negative fraction gets a fixed 35 % bar; others are capped at 100 %, so 0.426 gives 42.6
    // %.
    const float percent = shader_fraction_ < 0.0f ? 35.0f : std::min(shader_fraction_, 1.0f) * 100.0f;
    if (Rml::Element* bar = status_document_->GetElementById("shader-progress")) {
      bar->SetProperty("width", fmt::format("{:.1f}%", percent));
    }
  }
  status_shown = shaders_compiling_ || notice_shown_ || hint_visible_;
  if (status_shown && !status_document_->IsVisible()) {
    status_document_->Show(Rml::ModalFlag::None, Rml::FocusFlag::None);
  } else if (!status_shown && status_document_->IsVisible()) {
    status_document_->Hide();
  }
}

void Ui::UpdateFrameRate() {
  const int64_t now = Now();
  // Past this line at least half a second has gone by, so the division by seconds below cannot be
  // by zero.
  if (now - rate_updated_at_ < kRateIntervalNs) return;
  double fps = 0.0;
  double ms = 0.0;
  // The source's numbers count only if it returns true. Otherwise the drawn frames since the last
  // update are used: 30 frames in 0.5 s give 60 FPS and 16.7 ms.
  if (!(frame_rate_source && frame_rate_source(fps, ms))) {
    fps = 0.0;
    ms = 0.0;
    const double seconds = static_cast<double>(now - rate_updated_at_) / 1e9;
    const uint64_t drawn = frames_drawn;
    const uint64_t frames = drawn - frames_at_update_;
    frames_at_update_ = drawn;
    fps = static_cast<double>(frames) / seconds;
    ms = frames == 0 ? 0.0 : seconds * 1000.0 / static_cast<double>(frames);
  }
  rate_updated_at_ = now;
  if (!fps_document_) return;
  if (Rml::Element* rate = fps_document_->GetElementById("rate")) {
    rate->SetInnerRML(fmt::format("{:.0f} FPS", fps));
    // The classes go by the unrounded rate: 54.6 is printed as 55 but still counts as fair.
    rate->SetClass("good", fps >= 55.0);
    rate->SetClass("fair", fps >= 30.0 && fps < 55.0);
    rate->SetClass("poor", fps < 30.0);
  }
  if (Rml::Element* time = fps_document_->GetElementById("time")) {
    std::string text = fmt::format("{:.1f} ms", ms);
    if (CurrentLanguage() != 0) std::replace(text.begin(), text.end(), '.', ',');
    time->SetInnerRML(text);
  }
}

}  // namespace quenmark::menu
