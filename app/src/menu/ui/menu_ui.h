// The one menu layer of the program. It owns RmlUi (its three interfaces, the
// embedded fonts and the context "game") and every menu document: the setup
// screen, the tabbed panel, the controls screen, the in-game menu bar, the
// status overlay, the frame-rate overlay and the dialogs. It is a UI drawer of
// the runtime's presenter and a window input listener of the game window.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <RmlUi/Core.h>
#include <vantor/ui/immediate_drawer.h>
#include <vantor/ui/presenter.h>
#include <vantor/ui/window.h>

#include "controls/config.h"
#include "menu/controls/controls.h"
#include "menu/pad_navigator.h"
#include "menu/panel.h"
#include "menu/setup_screen.h"
#include "menu/texts.h"
#include "menu/ui/asset_files.h"
#include "menu/ui/render_interface.h"

namespace quenmark::menu {

// One button of a dialog: its localized label and what it does (may be empty:
// the button then only closes the dialog).
struct DialogAction {
  std::string label;
  std::function<void()> action;
};

// The RmlUi key identifier of a Windows virtual key; KI_UNKNOWN for keys the
// menus do not take.
Rml::Input::KeyIdentifier RmlKeyFor(uint16_t virtual_key);
// A dialog button's width in dp from its label's length in bytes.
int32_t DialogButtonWidth(size_t label_bytes);

class Ui final : public vantor::ui::UIDrawer, public vantor::ui::WindowInputListener {
 public:
  // Listener of the game-menu bar and of the status document.
  class MenuEvents final : public Rml::EventListener {
   public:
    void ProcessEvent(Rml::Event& event) override;
    std::map<std::string, std::function<void()>> callbacks;
    std::function<void()> pending;
    std::string focused_id = "overlay-settings";
  };

  struct Notice {
    std::string message;
    std::string detail;
    std::function<void()> action;
    std::string heading;
  };

  // Listener of the open dialog.
  class DialogEvents final : public Rml::EventListener {
   public:
    void ProcessEvent(Rml::Event& event) override;
    Ui* owner = nullptr;
    std::vector<DialogAction> actions;
    bool pending = false;
    uint64_t pending_index = 0;
  };

  Ui();
  ~Ui() override;
  Ui(const Ui&) = delete;
  Ui& operator=(const Ui&) = delete;

  bool Initialize(vantor::ui::ImmediateDrawer& drawer, vantor::ui::Presenter* presenter);
  void Shutdown();
  void Draw(vantor::ui::UIDrawContext& context) override;
  void UpdateVisibility();

  bool OpenSetupScreen(SetupState& state, SetupScreen::Actions actions);
  void UpdateSetupScreen(SetupState& state);
  void CloseSetupScreen();
  void OpenPanel(const std::string& title, const std::vector<std::string>& tabs, int32_t selected_tab,
                 std::vector<PanelRow> rows, std::function<void(int32_t)> on_tab, std::function<void()> on_close,
                 const std::string& focus_key);
  void ClosePanels();
  void OpenControls(controls::Config config, Controls::SaveCallback save, std::function<void()> close,
                    std::string menu_key);
  void CaptureKey(std::function<void(std::string)> callback);

  // The game-menu bar and the status overlays.
  void EnableGameMenu(std::string key, std::string chord, std::function<void()> open);
  void OpenGameMenu(std::function<void()> settings, std::function<void()> dlc, std::function<void()> exit,
                    std::function<void()> close);
  void CloseGameMenu();
  void ShowNotice(std::string message, std::string detail, std::function<void()> action, std::string heading);
  void ShowHint(std::string text, uint64_t delay_ms);
  void SetShaderProgress(bool active, uint32_t count, float fraction);
  void SetFrameRateOverlay(bool on);
  void RefreshStatus();
  void UpdateFrameRate();

  // Dialogs.
  void ShowDialog(const std::string& title, const std::string& message, std::vector<DialogAction> actions);
  void CloseDialog();

  // Input.
  void OnKeyDown(vantor::ui::KeyEvent& e) override;
  void OnKeyUp(vantor::ui::KeyEvent& e) override;
  void OnMouseDown(vantor::ui::MouseEvent& e) override;
  void OnMouseMove(vantor::ui::MouseEvent& e) override;
  void OnMouseUp(vantor::ui::MouseEvent& e) override;
  void OnMouseWheel(vantor::ui::MouseEvent& e) override;
  void PollInput();
  void SetPadHints(bool pad);

  // What the application adds to the window's input listeners.
  vantor::ui::WindowInputListener* input_listener() { return this; }

  Rml::Context* context() const { return context_; }
  Panel& panel() { return panel_; }
  Controls& controls() { return controls_; }
  SetupScreen& setup_screen() { return setup_screen_; }
  PadNavigator& pad_navigator() { return pad_navigator_; }
  RenderInterface* render_interface() const { return render_interface_.get(); }
  Rml::ElementDocument* dialog_document() const { return dialog_document_; }
  Rml::ElementDocument* status_document() const { return status_document_; }
  Rml::ElementDocument* fps_document() const { return fps_document_; }
  Rml::ElementDocument* game_menu_document() const { return game_menu_document_; }
  const std::string& game_menu_key() const { return game_menu_key_; }
  bool pad_hints() const { return pad_hints_; }
  bool drawer_registered() const { return drawer_registered_; }
  bool key_capture_armed() const { return bool(key_capture_); }

  // Read by the host outside the UI thread too.
  std::atomic<bool> game_menu_open{false};
  std::atomic<bool> status_shown{false};
  std::atomic<bool> game_menu_enabled{false};
  std::atomic<bool> dialog_open{false};
  std::atomic<bool> controls_open{false};
  std::atomic<bool> panel_open{false};
  std::atomic<bool> fps_overlay{false};
  std::atomic<bool> setup_open{false};
  uint64_t generation = 0;
  std::function<void()> frame_hook;
  std::function<bool()> input_focus;
  std::function<bool(double&, double&)> frame_rate_source;
  std::atomic<uint64_t> frames_drawn{0};
  // The steady clock in ns; tests replace it.
  std::function<int64_t()> clock;

 private:
  int64_t Now() const;
  bool MenuShown() const;
  bool Capturing() const { return controls_.capture_state() != 0; }
  void MoveMouseOut();
  void RaiseStatus();
  void CancelKeyCapture();
  void CloseControlsScreen();
  void InjectPadKey(uint16_t virtual_key);
  // The document a dialog covers: the controls screen, the panel (also the
  // DLC page) or the setup screen; none over the game-menu bar alone.
  Rml::ElementDocument* DocumentUnderDialog() const;
  void FocusUnderDialog();

  std::unique_ptr<MenuEvents> game_menu_events_;
  std::unique_ptr<MenuEvents> status_events_;
  Rml::ElementDocument* game_menu_document_ = nullptr;
  Rml::ElementDocument* status_document_ = nullptr;
  std::function<void()> open_game_menu_;
  std::string game_menu_key_ = "F1";
  std::deque<Notice> notices_;
  int64_t notice_until_ = 0;
  bool notice_shown_ = false;
  bool shaders_compiling_ = false;
  bool notice_pressed_ = false;
  // The last pointer position a motion brought: the window reports a motion
  // under a still pointer when it changes (a fullscreen toggle), which must
  // not move the focus to the row that now lies under it.
  bool pointer_seen_ = false;
  int32_t pointer_x_ = 0, pointer_y_ = 0;
  bool hint_visible_ = false;
  bool hint_active_ = false;
  int64_t hint_start_ = 0;
  int64_t hint_end_ = 0;
  uint32_t shader_count_ = 0;
  float shader_fraction_ = -1.0f;
  std::string shader_text_;
  bool pad_hints_ = false;
  bool injecting_pad_key_ = false;
  std::unique_ptr<DialogEvents> dialog_events_;
  Rml::ElementDocument* dialog_document_ = nullptr;
  // What had the focus when the first of a row of dialogs opened: its
  // document (compared, never dereferenced) and its id.
  const Rml::ElementDocument* focus_before_dialog_document_ = nullptr;
  std::string focus_before_dialog_id_;
  std::function<void(std::string)> key_capture_;
  std::string captured_key_;
  int64_t capture_started_ = 0;
  std::unique_ptr<AssetFiles> file_interface_;
  std::unique_ptr<RenderInterface> render_interface_;
  vantor::ui::Presenter* presenter_ = nullptr;
  bool drawer_registered_ = false;
  Rml::Context* context_ = nullptr;
  Rml::ElementDocument* fps_document_ = nullptr;
  SetupScreen setup_screen_;
  Panel panel_;
  Controls controls_;
  PadNavigator pad_navigator_;
  TextSystem text_system_;
  bool initialized_ = false;
  int32_t canvas_width_ = 0;
  int32_t canvas_height_ = 0;
  uint64_t frames_at_update_ = 0;
  int64_t rate_updated_at_ = 0;
};

}  // namespace quenmark::menu
