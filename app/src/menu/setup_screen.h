// The setup screen: the first screen before the title starts. It shows the
// game's identity (the logo read from the player's game, or a text title), one
// main button that starts the game or asks for it, the settings, DLC and quit
// buttons, a status line saying whether the game is ready and why not, the key
// or pad hints and the build's version. What the buttons do is the
// application's: it hands the screen five callbacks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <string_view>

#include <RmlUi/Core.h>

#include "game_files/probe.h"
#include "menu/ui/render_interface.h"

namespace quenmark::menu {

// Why the setup screen is shown.
enum class SetupReason : int32_t {
  kNone = 0,
  kFirstRun = 1,
  kGameMissing = 2,
  kGameNotReady = 3,
  kStartFailed = 4,
  kRequested = 5,
  kStartup = 6,
};

// "none", "first-run", ...; "unknown" for any other value.
std::string_view SetupReasonName(SetupReason reason);

// What the launch gate knows at start.
struct SetupFacts {
  bool explicit_game = false;   // started with a game data location
  bool chosen_before = false;   // "custom_game_root" is not empty
  bool has_game = false;        // the start-up paths have a game data location
  game_files::Status status = game_files::Status::kUnreadable;  // its probe (only weighed with a location)
  bool last_start_failed = false;
  bool requested = false;       // the "setup" setting, or Shift held
  bool startup_menu = false;    // the "show_startup_menu" setting
};

SetupReason ChooseSetupReason(const SetupFacts& facts);

// True while a Shift key is down.
bool ShiftHeld();

struct SetupState {
  SetupReason reason = SetupReason::kNone;
  game_files::ProbeResult game;
  std::string version;
  std::filesystem::path game_path;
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
  // Reads the logo of a game location (a disc image when the flag is set);
  // runs off the UI thread.
  using LogoLoader = std::function<std::optional<game_logo::Image>(const std::filesystem::path&, bool)>;

  bool Show(Rml::Context* context, const SetupState& state, Actions actions);
  void Close();
  void SetFilesWarning(std::string text);
  void SetControlsOpen(bool open);
  void UpdateHints(bool pad);
  void UpdateLogo(RenderInterface& render_interface);
  // The logo reader; without one the text title stays.
  void SetLogoLoader(LogoLoader loader) { logo_loader_ = std::move(loader); }

  Rml::ElementDocument* document() const { return document_; }
  const Actions& actions() const { return actions_; }
  const SetupState& state() const { return state_; }
  bool game_ready() const { return game_ready_; }
  bool files_warning() const { return files_warning_; }
  bool logo_ready() const { return logo_ready_; }
  const std::string& status_title() const { return status_title_; }
  const std::string& status_detail() const { return status_detail_; }
  const std::string& first_label() const { return first_label_; }
  const std::string& version() const { return version_; }

 private:
  bool CreateModel(Rml::Context* context);
  void UpdateStatus();
  void Dirty(const char* name);

  // First member: the menu layer tests it to know whether the screen shows.
  Rml::ElementDocument* document_ = nullptr;
  Rml::Context* context_ = nullptr;
  Rml::DataModelHandle model_;
  Actions actions_;
  SetupState state_;
  std::string warning_text_;
  bool logo_settled_ = false;
  bool is_image_ = false;
  bool pad_hints_ = false;
  std::filesystem::path shown_path_;
  std::filesystem::path logo_path_;
  std::filesystem::path pending_path_;
  std::future<std::optional<game_logo::Image>> logo_load_;
  LogoLoader logo_loader_;
  // Bound to the data model "setup".
  bool game_ready_ = false;
  bool start_failed_ = false;
  bool files_warning_ = false;
  bool logo_ready_ = false;
  std::string first_label_;
  std::string status_title_;
  std::string status_detail_;
  std::string version_;
};

}  // namespace quenmark::menu
