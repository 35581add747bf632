// The setup screen object of the menu layer, in its least form: it shows
// "setup.rml" with its data model and keeps the five actions while shown. The
// setup flow itself (status lines, logo loading) belongs to the setup screen's
// own work.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include <RmlUi/Core.h>

namespace quenmark::menu {

class RenderInterface;

struct SetupState {
  int32_t reason = 0;
  std::string game;
  std::string version;
  std::string game_path;
};

class SetupScreen {
 public:
  struct Actions {
    std::function<void()> play;
    std::function<void()> choose;
    std::function<void()> settings;
    std::function<void()> dlc;
    std::function<void()> quit;
  };

  bool Show(Rml::Context* context, const SetupState& state, Actions actions);
  void Close();
  void SetControlsOpen(bool open);
  void UpdateHints(bool pad);
  void UpdateLogo(RenderInterface& render_interface);

  Rml::ElementDocument* document() const { return document_; }
  const Actions& actions() const { return actions_; }
  const SetupState& state() const { return state_; }

 private:
  // First member: the menu layer tests it to know whether the screen shows.
  Rml::ElementDocument* document_ = nullptr;
  Rml::Context* context_ = nullptr;
  Actions actions_;
  SetupState state_;
  bool pad_hints_ = false;
  bool model_built_ = false;
  // Bound to the data model "setup".
  bool logo_ready_ = false;
  bool game_ready_ = false;
  bool start_failed_ = false;
  bool files_warning_ = false;
  std::string first_label_;
  std::string status_title_;
  std::string status_detail_;
  std::string version_;
};

}  // namespace quenmark::menu
