// Choices that take effect only at the next start: the data folder for the
// next start, the offer to restart and the restart itself, which starts a new
// copy of the program on its setup screen and ends this one in order.
#include <string>
#include <system_error>
#include <vector>

#include <vantor/filesystem.h>
#include <vantor/logging.h>

#include "app/quenmark_app.h"
#include "app/session_arguments.h"
#include "data/location_request.h"
#include "menu/pick_path.h"
#include "menu/texts.h"
#include "platform/process.h"

namespace quenmark {
namespace {

spdlog::logger* CoreLog() { return vantor::GetLoggerRaw(vantor::RegisterLogCategory("core")); }

}  // namespace

// Needs the lease and the environment, and does nothing when the lease's paths are a session
// override. The result is only remembered and offered as a restart; the running session keeps its
// current folder.
void QuenmarkApp::RequestDataLocation(data::Mode mode) {
  if (exit_requested_.load() || !lease_ || !environment_ || lease_->paths.session_override) return;
  std::filesystem::path folder;
  if (mode == data::Mode::Custom) {
    const menu::PickResult picked = menu::PickPath(true);
    if (!picked.error.empty()) {
      if (auto* log = CoreLog()) log->warn("[quenmark] Data folder picker: {}", picked.error);
      ShowStorageError();
      return;
    }
    // An empty path without an error means nothing was picked. The exit flag is read again because
    // it may have been set while the picker was open.
    if (picked.path.empty() || exit_requested_.load()) return;
    folder = picked.path;
  }
  // The folder stays empty for every mode but Custom.
  const data::Prepared prepared =
      data::RequestLocation(*lease_, *environment_, static_cast<std::uint32_t>(mode), folder, session_overrides_);
  if (!prepared.paths) {
    if (auto* log = CoreLog()) log->warn("[quenmark] Data location selection: {}", prepared.error);
    ShowStorageError();
    return;
  }
  // Choosing the mode already in use, with no pending source, withdraws an earlier pending choice,
  // so no restart is offered below.
  if (!prepared.paths->pending_source && prepared.paths->mode == lease_->paths.mode) {
    pending_data_root_.reset();
  } else {
    pending_data_root_ = prepared.paths->data_root;
  }
  settings_.SetDataLocation(pending_data_root_);
  if (pending_data_root_) OfferSettingsRestart();
}

void QuenmarkApp::ShowStorageError() {
  menu_.ShowDialog(menu::TextForKey("storage-error"), menu::TextForKey("storage-error-help"),
                   {{menu::TextForKey("cancel"), {}}});
}

void QuenmarkApp::OfferSettingsRestart() {
  if (exit_requested_.load()) return;
  std::string message = menu::TextForKey(pending_data_root_ ? "storage-pending-help" : "changed");
  // The running game ends with this process.
  if (in_game_) message += "\n\n" + std::string(menu::TextForKey("exit-confirm"));
  menu_.ShowDialog(menu::TextForKey("restart-required"), message,
                   {{menu::TextForKey("restart-now"), [this] { Post(&QuenmarkApp::RestartForSettings); }},
                    {menu::TextForKey("later"), {}}});
}

// Starts the new copy before asking this one to exit, so a failed start leaves the session running
// with a dialog.
void QuenmarkApp::RestartForSettings() {
  if (exit_requested_.load() || !lease_) return;
  const data::Paths& paths = lease_->paths;
  const std::filesystem::path executable = paths.install_dir / vantor::filesystem::GetExecutablePath().filename();
  // The executable comes first as the program name, ahead of the real arguments.
  std::vector<std::string> arguments = {executable.string()};
  for (std::string& argument : RestartArguments(paths, SessionArguments(), platform::CurrentProcessId())) {
    arguments.push_back(std::move(argument));
  }
  platform::Process process;
  if (!platform::StartProcess(executable, arguments, process, nullptr, paths.working_dir)) {
    menu_.ShowDialog(menu::TextForKey("restart"), menu::TextForKey("save-failed"), {{menu::TextForKey("cancel"), {}}});
    return;
  }
  if (auto* log = CoreLog()) log->info("[quenmark] Restarting for saved settings: process {}", process.Id());
  // A marker left behind would make the next start look like the follow-up to a failed one. Errors
  // are ignored, as they must not stop the restart.
  if (!launch_marker_.empty()) {
    std::error_code ignored;
    std::filesystem::remove(launch_marker_, ignored);
  }
  RequestExit();
}

}  // namespace quenmark
