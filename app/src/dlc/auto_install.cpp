/*
 * Installs packages found in a source folder, moves refused ones out of the DLC folder and brings
 * that folder into a shape the content manager can list. AutoInstallDlc fills one AutoInstallState
 * and hands it to three steps whose order matters: the source step records the package files it
 * found, the refusal step looks up its packages among them, and the fix-up step walks what is then
 * left in the DLC folder. A failed install is logged and the pass goes on with the next package.
 * Results reach the caller through the two output parameters, and the names of the listed content
 * go to the report context.
 */
#include "dlc/auto_install.h"

#include <algorithm>
#include <cstdio>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <vantor/logging.h>
#include <vantor/string_util.h>
#include <vantor/system/xam/content_manager.h>

#include "diagnostics/report_context.h"
#include "dlc/content_tree.h"
#include "dlc/guarded_copy.h"
#include "dlc/package_file.h"
#include "logging/log_text.h"
#include "menu/texts.h"
#include "platform/files.h"

namespace quenmark::dlc {

namespace {

namespace fs = std::filesystem;
using vantor::system::xam::XCONTENT_AGGREGATE_DATA;

// Codes from this value up count as failures. The comparison is unsigned, so codes with the top
// bit set are failures too: 0 and 0x3FFFFFFF pass, 0x80000000 does not.
constexpr std::uint32_t kFirstFailureCode = 0x40000000;

// Every line of the pass names packages, folders and settings from outside: the whole
// line is escaped, so that no name can end it and begin a forged one (the formats
// themselves hold no control character or backslash).
template <typename... Args>
void Info(spdlog::format_string_t<Args...> format, Args&&... args) {
  // Without a logger the line is dropped before it is formatted. The finished text goes in as an
  // argument of "{}", so braces in a file name are not read as a format a second time.
  if (auto* log = vantor::GetLoggerRaw(vantor::RegisterLogCategory("core"))) {
    log->info("{}", EscapeControls(fmt::format(format, std::forward<Args>(args)...)));
  }
}

template <typename... Args>
void Warn(spdlog::format_string_t<Args...> format, Args&&... args) {
  if (auto* log = vantor::GetLoggerRaw(vantor::RegisterLogCategory("core"))) {
    log->warn("{}", EscapeControls(fmt::format(format, std::forward<Args>(args)...)));
  }
}

bool Failed(std::uint32_t code) { return code >= kFirstFailureCode; }

// Accepts both letter cases but only the exact length: with length 8, "00ABcd12" matches and
// "ABcd12" does not.
bool IsHexName(std::string_view name, std::size_t length) {
  return name.size() == length && std::all_of(name.begin(), name.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
         });
}

std::string Utf8Name(const fs::path& path) { return vantor::path_to_utf8(path.filename()); }

// The package's path below the source folder, or its file name.
std::string DisplayText(const fs::path& package, const fs::path& source) {
  // lexically_relative compares path text only, so both paths are resolved first; otherwise a link
  // or ".." in one of them would spoil the result. With the source "/dlc", the package
  // "/dlc/extra/pack1" is shown as "extra/pack1". Each call has its own error code, because the
  // second would overwrite the outcome of the first.
  std::error_code package_error;
  std::error_code source_error;
  const fs::path a = fs::weakly_canonical(package, package_error);
  const fs::path b = fs::weakly_canonical(source, source_error);
  if (!package_error && !source_error) {
    const fs::path relative = a.lexically_relative(b);
    if (!relative.empty()) return vantor::path_to_utf8(relative);
  }
  return Utf8Name(package);
}

// The key for looking content up in the content manager, and the base of a header to be written.
// The display name stays blank here; a caller that writes the record sets it.
XCONTENT_AGGREGATE_DATA DlcRecord(std::uint32_t title_id, std::string_view file_name) {
  XCONTENT_AGGREGATE_DATA record{};
  record.content_type = kDlcContentType;
  record.title_id = title_id;
  record.set_file_name(file_name);
  return record;
}

// Only whether the header can be read matters here, so the record it fills is thrown away. A
// result of 0 means it was read.
bool HeaderReads(const AutoInstallState& state, std::string_view file_name) {
  XCONTENT_AGGREGATE_DATA scratch{};
  return state.content_manager->ReadContentHeaderFile(file_name, kProfile, state.title_id, kDlcContentType, scratch) == 0;
}

// Every placeholder from the start; the search goes on after the inserted value.
void ReplaceAll(std::string& text, std::string_view placeholder, std::string_view value) {
  for (std::size_t at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at)) {
    text.replace(at, placeholder.size(), value);
    // Without this step a value that contains its own placeholder would be found and expanded
    // again without end.
    at += value.size();
  }
}

std::string Join(const std::vector<std::string>& items) {
  std::string text;
  for (std::size_t i = 0; i < items.size(); ++i) text += (i == 0 ? "" : ", ") + items[i];
  return text;
}

// Installs a package file lying directly in the DLC folder. The order is copy, remove, install, so
// the package still exists in the stage while its own place is empty. Only a successful install
// deletes the staged copy and raises the count.
void InstallLoosePackage(const AutoInstallState& state, const fs::path& entry, int& fixed) {
  const fs::path stage_folder = InstallStageOf(state.content_root);
  const fs::path stage = stage_folder / entry.filename();
  std::error_code ignored;
  fs::create_directories(stage_folder, ignored);
  // A staged copy left by an earlier failed install is used again only when
  // it is the same file; a different one is never installed in its place.
  std::string error;
  // Nothing has been removed yet at this point, so giving up here leaves the loose file where it
  // was.
  if (!CopyDlcFile(entry, stage, error)) {
    Warn("[quenmark] Failed to stage STFS package '{}': {}", Utf8Name(entry), error);
    return;
  }
  Info("[quenmark] Installing staged STFS package: {}", Utf8Name(entry));
  // The loose file lies where the package's content folder goes: it makes way
  // while the identical staged copy installs, and comes back when that fails.
  fs::remove(entry, ignored);
  const std::uint32_t code = state.content_manager->InstallContent(stage);
  if (Failed(code)) {
    Warn("[quenmark] STFS install failed: 0x{:08X}", code);
    // The staged copy is not deleted on this path, even when copying back works: if it does not,
    // the stage holds the package's only copy.
    if (!CopyDlcFile(stage, entry, error)) {
      Warn("[quenmark] STFS package '{}' is kept in the install stage only: {}", Utf8Name(entry), error);
    }
    return;
  }
  fs::remove(stage, ignored);
  ++fixed;
}

// Installs each package of a folder and deletes the folder only when all of them succeeded. After
// one failure the whole folder stays, and a later pass tries every package in it again, including
// those that installed this time.
void InstallPackageFolder(const AutoInstallState& state, const fs::path& entry, const std::vector<fs::path>& packages,
                          int& fixed) {
  bool all_installed = true;
  for (const fs::path& package : packages) {
    Info("[quenmark] Installing STFS package: {}", Utf8Name(package));
    const std::uint32_t code = state.content_manager->InstallContent(package);
    if (Failed(code)) {
      Warn("[quenmark] STFS install failed: 0x{:08X}", code);
      all_installed = false;
      continue;
    }
    Info("[quenmark] STFS install succeeded");
    ++fixed;
  }
  const std::string name = Utf8Name(entry);
  if (!all_installed) {
    Warn("[quenmark] Keeping DLC folder '{}' for retry", name);
    return;
  }
  std::error_code ignored;
  fs::remove_all(entry, ignored);
  // The header kept under the folder's name goes with the folder, so that no header is left
  // describing a folder that is gone.
  fs::remove(HeaderPath(state.dlc_folder, entry.filename()), ignored);
}

// Handles a folder without package files of its own: it gets the name the content manager looks
// up, then a header if none can be read under that name. Only a written header counts as fixed; a
// rename alone does not.
void RepairExtractedFolder(const AutoInstallState& state, const fs::path& entry, int& fixed) {
  const std::string name = Utf8Name(entry);
  const std::string short_name = ContentFolderName(name);
  std::error_code ignored;
  if (short_name != name) {
    // Never onto an existing folder or file: the longer name stays then.
    if (const std::error_code error = platform::MoveNoReplace(entry, state.dlc_folder / vantor::to_path(short_name))) {
      Warn("[quenmark] Failed to rename DLC folder '{}': {}", name, error.message());
      return;
    }
    // This header belongs to the longer name, which no folder bears any more. The check below then
    // decides whether the short name needs a new one.
    fs::remove(HeaderPath(state.dlc_folder, entry.filename()), ignored);
    Info("[quenmark] Renamed DLC folder to '{}'", short_name);
  }
  if (HeaderReads(state, short_name)) return;
  XCONTENT_AGGREGATE_DATA record = DlcRecord(state.title_id, short_name);
  // The folder name also serves as the display name in the new header, since this step reads no
  // title from the content.
  record.set_display_name(vantor::string::to_utf16(short_name));
  const std::uint32_t code = state.content_manager->WriteContentHeaderFile(kProfile, record, 0xFFFFFFFFu);
  if (Failed(code)) {
    Warn("[quenmark] Failed to write DLC header for '{}': 0x{:08X}", short_name, code);
    return;
  }
  Info("[quenmark] Wrote DLC header for '{}'", short_name);
  ++fixed;
}

// The package files directly in a folder; a listing that cannot advance throws.
std::vector<fs::path> DirectPackages(const fs::path& folder) {
  std::vector<fs::path> packages;
  std::error_code error;
  fs::directory_iterator it(folder, error);
  for (const fs::directory_iterator end; !error && it != end; ++it) {
    // A separate error code, since the loop ends as soon as `error` is set: one entry with an
    // unreadable status is skipped and the walk goes on.
    std::error_code status_error;
    const fs::file_status status = fs::status(it->path(), status_error);
    if (status_error || fs::is_directory(status)) continue;
    if (IsStfsPackage(it->path())) packages.push_back(it->path());
  }
  return packages;
}

}  // namespace

fs::path SourceFolder(const data::Paths& paths, const fs::path& config_base, const std::string& text,
                      vantor::cvar::Source source) {
  const fs::path& base = source == vantor::cvar::Source::kConfig ? config_base : paths.install_dir;
  return data::ResolveDlcSource(paths, text, base);
}

std::vector<fs::path> CollectPackageFiles(const fs::path& folder) {
  std::vector<fs::path> packages;
  std::error_code error;
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, error);
  // `error` covers only the opening of the folder, which then yields an empty list. The plain
  // increment throws when the walk cannot go on, and the exception leaves this function.
  for (const fs::recursive_directory_iterator end; !error && it != end; ++it) {
    if (IsStfsPackage(it->path())) packages.push_back(it->path());
  }
  return packages;
}

bool MirrorDlcDirectory(const fs::path& source, const fs::path& destination) {
  std::string error;
  if (MirrorFolder(source, destination, error)) return true;
  Warn("[quenmark] DLC mirror preserved conflicting content: {}", error);
  return false;
}

// Works in two stages. The first sorts the direct entries of the source folder, gathers package
// files and mirrors content folders; the second installs the gathered packages. The list is kept
// in the state because the refusal step searches it afterwards.
void InstallSourceDlc(AutoInstallState& state, const fs::path& source) {
  std::error_code error;
  if (!fs::is_directory(source, error)) {
    Info("[quenmark] DLC folder not found ({}); running without DLC", state.setting_text);
    return;
  }
  fs::directory_iterator it(source, error);
  for (const fs::directory_iterator end; !error && it != end; ++it) {
    const std::string name = Utf8Name(it->path());
    std::error_code status_error;
    const fs::file_status status = fs::status(it->path(), status_error);
    // An entry whose status cannot be read matches neither branch and is passed over without a
    // message.
    if (fs::is_regular_file(status)) {
      if (IsStfsPackage(it->path())) {
        state.source_packages.push_back(it->path());
      } else {
        Warn("[quenmark] Ignoring non-STFS file in DLC folder: {}", name);
      }
    } else if (fs::is_directory(status)) {
      // Packages are gathered from a folder of any name and at any depth. Mirroring leaves package
      // files out, so those inside a mirrored folder reach the content manager only through this
      // list.
      std::vector<fs::path> found = CollectPackageFiles(it->path());
      const bool profile = IsHexName(name, 16);
      if (profile || IsHexName(name, 8)) {
        // A name of 16 digits goes beside the profile folder, directly under the content root; one
        // of 8 digits goes inside the profile folder. "ABCD1234" thus ends up as
        // profile_folder/ABCD1234.
        const fs::path destination = (profile ? state.content_root : state.profile_folder) / it->path().filename();
        if (MirrorDlcDirectory(it->path(), destination)) {
          Info("[quenmark] Mirrored DLC content directory: {}", name);
          ++state.mirrored;
        } else {
          Warn("[quenmark] Failed to mirror DLC directory: {}", name);
        }
      }
      // This happens even when the mirror failed, so a conflict in the extracted files does not
      // hold back the packages.
      state.source_packages.insert(state.source_packages.end(), found.begin(), found.end());
    }
  }

  for (const fs::path& package : state.source_packages) {
    const std::string display = DisplayText(package, source);
    const std::string file = Utf8Name(package);
    // Refusals are matched by file name alone, so a file of that name is held back wherever it
    // lies below the source folder.
    if (std::any_of(state.refusals.begin(), state.refusals.end(),
                    [&](const Refusal& refusal) { return refusal.package == file; })) {
      Warn("[quenmark] DLC package not installed: {} carries a devkit module", display);
      state.not_installed.push_back(JudgePackage(package, NotInstalledReason::kDevkitModule));
      continue;
    }
    // The content manager names the content folder and its header after the
    // file name cut to the header's width, so both are looked up by that name.
    const std::string folder_name = ContentFolderName(file);
    // Both parts have to be there before a package is skipped. Content whose header cannot be read
    // is installed again, and a skipped package is not counted as new.
    if (state.content_manager->ContentExists(kProfile, DlcRecord(state.title_id, folder_name)) &&
        HeaderReads(state, folder_name)) {
      continue;
    }
    Info("[quenmark] Installing DLC package: {}", display);
    const std::uint32_t code = state.content_manager->InstallContent(package);
    if (Failed(code)) {
      Warn("[quenmark] DLC install failed for {}: 0x{:08X}", display, code);
      // The reason comes from examining the package afterwards; the install code itself only goes
      // to the log.
      state.not_installed.push_back(JudgePackage(package, FailureReason(package, state.title_id)));
    } else {
      ++state.installed;
    }
  }
  // Refused and failed packages are still in the list, so the folder is called empty only when it
  // offered no package and no folder was mirrored.
  if (state.source_packages.empty() && state.mirrored == 0) {
    Info("[quenmark] DLC folder empty ({}); running without DLC", state.setting_text);
  } else {
    Info("[quenmark] DLC auto-install: {} new package(s), {} mirrored dir(s)", state.installed, state.mirrored);
  }
}

// For each recorded refusal, finds a display name if none is stored, moves the package out of the
// DLC folder, and collects the texts for one message to the user.
void HandleDlcRefusals(const AutoInstallState& state, const AutoInstallInputs& inputs, std::string& refused_message) {
  const fs::path refusals_path = RefusalsPath(inputs.data_root);
  const fs::path refused_folder = RefusedFolder(inputs.data_root);
  std::vector<std::string> displays;
  std::vector<std::string> files;
  std::vector<std::string> modules;
  // Taken by value, so that a missing name can be filled in while the shared state stays
  // unchanged.
  for (Refusal refusal : state.refusals) {
    const auto match = std::find_if(state.source_packages.begin(), state.source_packages.end(),
                                    [&](const fs::path& path) { return Utf8Name(path) == refusal.package; });
    const bool in_source = match != state.source_packages.end();
    // The installed header is asked first, then the package file in the source folder. This comes
    // before the move below, which is given the path of that same header.
    if (refusal.name.empty()) {
      XCONTENT_AGGREGATE_DATA record{};
      if (state.content_manager->ReadContentHeaderFile(refusal.package, kProfile, state.title_id, kDlcContentType,
                                                       record) == 0) {
        refusal.name = vantor::string::to_utf8(record.display_name_text());
      }
      if (refusal.name.empty() && in_source) refusal.name = ReadPackageDisplayName(*match);
      // The result of the write is ignored: the name still serves for this run's message if it
      // could not be stored.
      if (!refusal.name.empty()) (void)WriteRefusals(refusals_path, {refusal});
    }
    const fs::path package = vantor::to_path(refusal.package);
    const bool moved =
        MovePackageAside(state.dlc_folder, HeaderPath(state.dlc_folder, package), refused_folder, refusal.package);
    if (moved) {
      Warn("[quenmark] DLC package {} (\"{}\") moved to {}: it carries a devkit {}", refusal.package, refusal.name,
           vantor::path_to_utf8(refused_folder), refusal.module);
    }
    // A refusal that was neither moved now nor found in the source folder is left out, so an old
    // record alone does not bring the message back at every start.
    if (!moved && !in_source) continue;
    displays.push_back(refusal.name.empty() ? refusal.package : "\"" + refusal.name + "\"");
    files.push_back(refusal.package);
    // Packages are listed one by one, but a module shared by several of them is named once.
    if (std::find(modules.begin(), modules.end(), refusal.module) == modules.end()) modules.push_back(refusal.module);
  }
  // Leaves `refused_message` as the caller passed it.
  if (files.empty()) return;
  std::string text = menu::TextForKey("dlc-refused-help");
  ReplaceAll(text, "{packages}", Join(displays));
  ReplaceAll(text, "{files}", Join(files));
  ReplaceAll(text, "{module}", Join(modules));
  // The resolver may throw for a text that names no path, so it is not called for an empty
  // setting; the placeholder then becomes an empty path.
  ReplaceAll(text, "{dlc}", vantor::path_to_utf8(inputs.setting_text.empty() ? fs::path() : inputs.source_folder()));
  ReplaceAll(text, "{refused}", vantor::path_to_utf8(refused_folder));
  refused_message = std::move(text);
}

void FixInstalledDlc(const AutoInstallState& state) {
  std::error_code error;
  if (!fs::is_directory(state.dlc_folder, error)) {
    Info("[quenmark] No installed DLC content to fix");
    return;
  }
  // The steps below rename, delete and add entries in this same folder, so the names are collected
  // before anything changes. Here a failed increment ends the listing quietly instead of throwing,
  // and the entries found so far are still handled.
  std::vector<fs::path> snapshot;
  for (fs::directory_iterator it(state.dlc_folder, error), end; !error && it != end; it.increment(error)) {
    snapshot.push_back(it->path());
  }
  int fixed = 0;
  for (const fs::path& entry : snapshot) {
    std::error_code status_error;
    const fs::file_status status = fs::status(entry, status_error);
    if (status_error) continue;
    if (!fs::is_directory(status)) {
      if (IsStfsPackage(entry)) InstallLoosePackage(state, entry, fixed);
      continue;
    }
    // Only package files directly inside count. A folder with at least one is something to install
    // from and may be deleted afterwards; one without is taken as extracted content and kept.
    const std::vector<fs::path> packages = DirectPackages(entry);
    if (!packages.empty()) {
      InstallPackageFolder(state, entry, packages, fixed);
    } else {
      RepairExtractedFolder(state, entry, fixed);
    }
  }
  // Asked after the repairs, so the log and the report name what the content manager finds now,
  // including content installed in this pass.
  const std::vector<XCONTENT_AGGREGATE_DATA> listed =
      state.content_manager->ListContent(0, kProfile, kDlcContentType, state.title_id);
  Info("[quenmark] ContentManager lists {} marketplace package(s)", listed.size());
  std::vector<std::string> names;
  for (const XCONTENT_AGGREGATE_DATA& record : listed) {
    names.push_back(record.file_name_text());
    Info("[quenmark]   - file_name='{}'", names.back());
  }
  report_context::SetDlc(names);
  Info("[quenmark] DLC fix-up complete: {} item(s) fixed", fixed);
}

void AutoInstallDlc(const AutoInstallInputs& inputs, std::string& refused_message,
                    std::vector<NotInstalled>& not_installed) {
  if (!inputs.content_manager) {
    Warn("[quenmark] DLC auto-install skipped: content manager unavailable");
    return;
  }
  AutoInstallState state;
  state.content_manager = inputs.content_manager;
  state.title_id = kTitleId;
  state.content_root = inputs.user_data_root;
  state.profile_folder = state.content_root / kProfileFolderName;
  state.dlc_folder = state.profile_folder / kTitleFolderName / kContentTypeFolderName;
  // Read before the source step, which must not install a package recorded here.
  state.refusals = ReadRefusals(RefusalsPath(inputs.data_root));
  state.setting_text = inputs.setting_text;
  // An empty setting skips only the source step. Refusals and fix-up still run, with an empty list
  // of source packages.
  if (state.setting_text.empty()) {
    Info("[quenmark] DLC auto-install disabled (dlc_source_path is empty)");
  } else {
    InstallSourceDlc(state, inputs.source_folder());
  }
  // Handed over before the remaining steps, since an exception from one of them would skip a later
  // assignment.
  not_installed = state.not_installed;
  // Has to run before the fix-up, which does not look at the refusals and would install a refused
  // package still lying in the DLC folder.
  HandleDlcRefusals(state, inputs, refused_message);
  FixInstalledDlc(state);
}

}  // namespace quenmark::dlc
