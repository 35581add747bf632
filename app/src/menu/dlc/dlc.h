// The DLC page: the installed DLC and the packages waiting for the next start,
// adding DLC from a folder the player chooses (on a task of its own, with a
// wait dialog and a result dialog) and opening the DLC folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "dlc/not_installed.h"
#include "menu/panel.h"

namespace quenmark::menu {

class Ui;

// Whether a chosen folder may be installed from: false for the DLC folder
// itself, one of its ancestors, or a folder that shares no root with it.
bool MayInstallFrom(const std::filesystem::path& chosen, const std::filesystem::path& dlc_folder);

class Dlc {
 public:
  struct Result {
    int32_t count = -1;  // -1 failed, 0 extracted content copied, n packages staged
    std::string message;
  };
  using Defer = std::function<void(std::function<void()>)>;

  // Shows the page; the staging folder is the resolved "dlc_source_path".
  void Open(Ui& layer, std::filesystem::path staging_folder, const std::filesystem::path& content_root, Defer defer,
            std::function<void()> on_close);
  // Starts an install of the folder when the page is on screen and none runs.
  void InstallFolder(const std::filesystem::path& folder);
  // Takes a finished install; never blocks.
  void Poll();
  // Waits for a running install to end (the orderly exit does).
  void WaitForInstall() const;
  // The packages this run's start-up pass refused or failed: their rows say
  // why instead of waiting for a restart. None before the pass (the setup
  // screen).
  void SetNotInstalled(std::vector<dlc::NotInstalled> packages);
  bool install_pending() const { return pending_install_.valid(); }
  // The rows as the page shows them now.
  std::vector<PanelRow> Rows();

 private:
  void Redraw();
  void PickFolder();
  void ShowFailure();

  std::future<Result> pending_install_;
  Ui* layer_ = nullptr;
  uint64_t view_stamp_ = 0;
  uint64_t install_stamp_ = 0;
  std::filesystem::path staging_folder_;
  Defer defer_;
  std::function<void()> on_close_;
  std::vector<dlc::NotInstalled> not_installed_;
};

}  // namespace quenmark::menu
