// The application's start-up DLC pass: the runtime's content manager, the
// user-data and data folders, and the DLC source folder of "dlc_source_path".
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include <vantor/cvar.h>
#include <vantor/logging.h>
#include <vantor/runtime.h>
#include <vantor/system/kernel_state.h>

#include "app/quenmark_app.h"
#include "dlc/auto_install.h"
#include "logging/log_text.h"

namespace quenmark {

void QuenmarkApp::AutoInstallDlc() {
  if (!lease_) return;
  vantor::system::xam::ContentManager* content_manager = nullptr;
  if (vantor::Runtime* runtime = this->runtime()) {
    if (vantor::system::KernelState* kernel = runtime->kernel_state()) content_manager = kernel->content_manager();
  }
  const dlc::AutoInstallInputs inputs{content_manager, lease_->paths.user_data_root, lease_->paths.data_root,
                                      vantor::cvar::GetFlagByName("dlc_source_path"),
                                      [this] { return DlcSourceFolder(); }};
  std::vector<dlc::NotInstalled> not_installed;
  try {
    dlc::AutoInstallDlc(inputs, refused_dlc_message_, not_installed);
  } catch (const std::exception& failure) {
    // Whatever was installed before stays; the title starts without the rest.
    if (auto* log = vantor::GetLoggerRaw(vantor::RegisterLogCategory("core"))) {
      log->warn("[quenmark] DLC auto-install stopped: {}", EscapeControls(failure.what()));
    }
  }
  // The DLC page says, for this run, why these packages did not install.
  dlc_page_.SetNotInstalled(std::move(not_installed));
}

std::filesystem::path QuenmarkApp::DlcSourceFolder() const {
  if (!lease_) return {};
  return dlc::SourceFolder(lease_->paths, lease_->config_base, vantor::cvar::GetFlagByName("dlc_source_path"),
                           vantor::cvar::GetFlagSource("dlc_source_path"));
}

}  // namespace quenmark
