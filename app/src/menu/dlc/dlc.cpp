#include "menu/dlc/dlc.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>

#include <vantor/logging.h>
#include <vantor/string_util.h>

#include "data/paths.h"
#include "dlc/content_tree.h"
#include "dlc/guarded_copy.h"
#include "menu/pick_path.h"
#include "menu/settings/open_folder.h"
#include "menu/texts.h"
#include "menu/ui/menu_ui.h"

namespace quenmark::menu {

namespace {

namespace fs = std::filesystem;

constexpr TextId kDlcTitle = 61;
constexpr TextId kEmptyHelp = 62;
constexpr TextId kEmptyLabel = 64;
constexpr TextId kAddHelp = 66;
constexpr TextId kInstalled = 68;
constexpr TextId kFailed = 69;
constexpr TextId kStaged = 70;
constexpr TextId kOpenFolder = 71;
constexpr TextId kDone = 194;

std::vector<DialogAction> OneButton(const char* label) { return {DialogAction{label, {}}}; }

// The value and the help text keys of a row the pass left uninstalled.
std::pair<const char*, const char*> ReasonKeys(dlc::NotInstalledReason reason) {
  switch (reason) {
    case dlc::NotInstalledReason::kOtherTitle: return {"dlc-other-game", "dlc-other-game-help"};
    case dlc::NotInstalledReason::kNotDlc: return {"dlc-not-dlc", "dlc-not-dlc-help"};
    case dlc::NotInstalledReason::kDevkitModule: return {"dlc-devkit", "dlc-devkit-help"};
    case dlc::NotInstalledReason::kDamaged: break;
  }
  return {"dlc-damaged", "dlc-damaged-help"};
}

// The same file by its path as the pass and the page each resolved it.
bool SamePackage(const fs::path& a, const fs::path& b) { return a.lexically_normal() == b.lexically_normal(); }

void LogInstallProblem(const std::string& message) {
  if (auto* log = vantor::GetLoggerRaw(vantor::RegisterLogCategory("core"))) {
    log->warn("[quenmark] DLC installation: {}", message);
  }
}

}  // namespace

bool MayInstallFrom(const fs::path& chosen, const fs::path& dlc_folder) {
  const fs::path relative = dlc_folder.lexically_relative(chosen);
  return !relative.empty() && *relative.begin() == "..";
}

void Dlc::Open(Ui& layer, fs::path staging_folder, const fs::path& content_root, Defer defer,
               std::function<void()> on_close) {
  layer_ = &layer;
  staging_folder_ = std::move(staging_folder);
  defer_ = std::move(defer);
  on_close_ = std::move(on_close);
  layer.CloseDialog();
  dlc::SetContentRoot(content_root);
  Redraw();
}

std::vector<PanelRow> Dlc::Rows() {
  std::vector<PanelRow> rows;
  const std::vector<dlc::ContentItem> installed = dlc::ListInstalled();
  if (installed.empty()) {
    PanelRow row;
    row.key = "dlc-empty";
    row.label = TextFor(kEmptyLabel);
    row.help = TextFor(kEmptyHelp);
    rows.push_back(std::move(row));
  }
  for (std::size_t i = 0; i < installed.size(); ++i) {
    PanelRow row;
    row.key = "dlc-" + std::to_string(i);
    row.label = installed[i].name;
    row.value = TextForKey("installed");
    row.help = vantor::path_to_utf8(installed[i].path);
    row.good = true;
    row.on_activate = [folder = installed[i].path] { OpenFolder(folder); };
    rows.push_back(std::move(row));
  }
  for (const dlc::ContentItem& item : dlc::ListStaged(staging_folder_)) {
    PanelRow row;
    row.key = "staged-" + std::to_string(rows.size());
    row.label = item.name;
    const auto judged = std::find_if(not_installed_.begin(), not_installed_.end(), [&](const dlc::NotInstalled& record) {
      return SamePackage(record.package, item.path) && dlc::StillJudged(record);
    });
    if (judged != not_installed_.end()) {
      // This run's start tried this very file: the row says why it did not
      // install instead of promising the next start.
      const auto [value, help] = ReasonKeys(judged->reason);
      row.value = TextForKey(value);
      row.help = std::string(TextForKey(help)) + "\n" + vantor::path_to_utf8(item.path);
    } else {
      row.value = TextForKey("install-on-restart");
      row.help = TextFor(kStaged);
      row.changed = true;
    }
    rows.push_back(std::move(row));
  }
  rows.front().section = TextForKey("installed-list");

  PanelRow add;
  add.key = "dlc-install";
  add.label = TextForKey("add-dlc");
  add.help = TextFor(kAddHelp);
  add.centered = true;
  add.on_activate = [this] {
    if (install_pending() || !defer_) return;
    defer_([this] { PickFolder(); });
  };
  rows.push_back(std::move(add));

  PanelRow folder;
  folder.key = "dlc-folder";
  folder.label = TextFor(kOpenFolder);
  folder.help = vantor::path_to_utf8(dlc::DlcFolder());
  folder.centered = true;
  folder.on_activate = [this] {
    std::string error;
    if (dlc::CreateDlcFolders(error)) {
      OpenFolder(dlc::DlcFolder());
    } else {
      ShowFailure();
    }
  };
  rows.push_back(std::move(folder));
  return rows;
}

void Dlc::Redraw() {
  if (!layer_) return;
  const std::string title = TextFor(kDlcTitle);
  layer_->OpenPanel(title, {title}, 0, Rows(), {},
                    [this] {
                      if (layer_) layer_->ClosePanels();
                      if (on_close_) on_close_();
                    },
                    "dlc-install");
  view_stamp_ = layer_->generation;
}

void Dlc::ShowFailure() {
  if (layer_) layer_->ShowDialog(TextFor(kDlcTitle), TextFor(kFailed), OneButton(TextForKey("cancel")));
}

void Dlc::PickFolder() {
  if (!layer_ || view_stamp_ != layer_->generation) return;
  const PickResult picked = PickPath(true);
  if (!picked.error.empty()) {
    layer_->ShowDialog(TextForKey("picker-failed"), picked.error, OneButton(TextForKey("cancel")));
  } else if (!picked.path.empty()) {
    InstallFolder(vantor::to_path(picked.path));
  }
}

void Dlc::InstallFolder(const fs::path& folder) {
  if (!layer_ || install_pending() || view_stamp_ != layer_->generation) return;
  fs::path chosen;
  try {
    chosen = data::CanonicalPath(folder);
    if (!MayInstallFrom(chosen, data::CanonicalPath(dlc::DlcFolder()))) {
      ShowFailure();
      return;
    }
  } catch (const std::exception& failure) {
    // A folder whose path cannot be resolved is not installed from.
    LogInstallProblem(failure.what());
    ShowFailure();
    return;
  }
  install_stamp_ = view_stamp_;
  pending_install_ = std::async(std::launch::async, [chosen, staging = staging_folder_] {
    Result result;
    try {
      result.count = dlc::InstallFolder(chosen, staging, result.message);
    } catch (const std::exception& failure) {
      result.count = -1;
      result.message = failure.what();
    }
    return result;
  });
  layer_->ShowDialog(TextFor(kDlcTitle), TextForKey("working"), {});
}

void Dlc::Poll() {
  if (!pending_install_.valid() ||
      pending_install_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    return;
  }
  const Result result = pending_install_.get();
  if (!result.message.empty()) LogInstallProblem(result.message);
  if (!layer_ || install_stamp_ != layer_->generation) return;
  layer_->CloseDialog();
  Redraw();
  const TextId message = result.count < 0 ? kFailed : result.count == 0 ? kInstalled : kStaged;
  layer_->ShowDialog(TextFor(kDlcTitle), TextFor(message),
                     OneButton(result.count < 0 ? TextForKey("cancel") : TextFor(kDone)));
}

void Dlc::SetNotInstalled(std::vector<dlc::NotInstalled> packages) { not_installed_ = std::move(packages); }

void Dlc::WaitForInstall() const {
  if (pending_install_.valid()) pending_install_.wait();
}

}  // namespace quenmark::menu
