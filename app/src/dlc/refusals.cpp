/*
 * Keeps a JSON list of packages refused for a module and moves such packages out of the DLC
 * folder. RecordRefusal searches the package folders for the module's file name and passes the
 * matches to WriteRefusals, which merges them into what ReadRefusals finds on disk.
 * MovePackageAside works separately, on one package name. Names are checked by IsPlainPackageName
 * on reading, writing and moving, because they become path components.
 */
#include "dlc/refusals.h"

#include <algorithm>
#include <iterator>
#include <system_error>

#include <nlohmann/json.hpp>
#include <vantor/string_util.h>

#include "dlc/guarded_copy.h"
#include "dlc/package_file.h"
#include "platform/bounded_read.h"
#include "platform/file_write.h"

namespace quenmark::dlc {

namespace {

namespace fs = std::filesystem;

// The refusals list names a few packages; anything near this size was not written by us.
constexpr size_t kMaxRefusalsBytes = 1024 * 1024;

// Bytes outside A to Z stay as they are, so UTF-8 sequences remain whole and the result does not
// depend on the locale.
std::string LowerAscii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// A missing member and one of another type both give an empty string; for "package" that makes
// ReadRefusals drop the entry.
std::string StringMember(const nlohmann::json& object, const char* key) {
  const auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// `target` must already be in lower case, since only the file names found here are lowered.
bool HoldsModule(const fs::path& package_folder, const std::string& target) {
  std::error_code error;
  fs::recursive_directory_iterator it(package_folder, error);
  for (const fs::recursive_directory_iterator end; !error && it != end; it.increment(error)) {
    std::error_code status_error;
    if (!fs::is_regular_file(it->path(), status_error)) continue;
    if (LowerAscii(vantor::path_to_utf8(it->path().filename())) == target) return true;
  }
  return false;
}

// A rename that replaces what is at the target, or else a copy and a removal. The copy
// writes new files only, never through a link: a package's links are refused, and a file
// already at a file's target (a link or a FIFO included) is removed unread first.
bool MoveReplacing(const fs::path& source, const fs::path& target) {
  std::error_code error;
  // This fails, for instance, when source and target lie on different volumes; the copy below
  // covers that case.
  fs::rename(source, target, error);
  if (!error) return true;
  error.clear();
  // The entry itself is examined, not what it points to, so a link to a folder does not take the
  // folder branch.
  if (fs::is_directory(fs::symlink_status(source, error))) {
    std::string refusal;
    try {
      if (!CopyFolder(source, target, refusal, false)) return false;
    } catch (const fs::filesystem_error&) {
      return false;
    }
  } else if (platform::CopyToNewFile(source, target, platform::OutputMode::Recreate)) {
    return false;
  }
  // Reached only after a complete copy, so a failed copy leaves the source in place. If the
  // removal fails, the result is false although the target is complete.
  fs::remove_all(source, error);
  return !error;
}

}  // namespace

fs::path RefusalsPath(const fs::path& data_root) { return data_root / "dlc-refused.json"; }

fs::path RefusedFolder(const fs::path& data_root) { return data_root / "dlc-refused"; }

// Without this check a name such as ".." or "a/b" would, once joined to a folder, point outside it
// or deeper into it.
bool IsPlainPackageName(std::string_view package) {
  if (package.empty() || package == "." || package == ".." || package.size() > kFileNameWidth) return false;
  // The length is given because the literal begins with a zero byte; taken as a C string it would
  // be an empty set and let separators through.
  return package.find_first_of(std::string_view("\0/\\", 3)) == std::string_view::npos;
}

std::vector<std::string> FindModulePackages(const fs::path& dlc_folder, std::string_view module_name) {
  const std::string target = LowerAscii(std::string(module_name));
  std::vector<std::string> packages;
  std::error_code error;
  for (fs::directory_iterator it(dlc_folder, error), end; !error && it != end; it.increment(error)) {
    std::error_code status_error;
    if (!fs::is_directory(it->path(), status_error)) continue;
    if (HoldsModule(it->path(), target)) packages.push_back(vantor::path_to_utf8(it->path().filename()));
  }
  return packages;
}

std::vector<Refusal> ReadRefusals(const fs::path& path) {
  std::string text;
  if (platform::ReadBoundedFile(path, kMaxRefusalsBytes, text, platform::FinalLink::Follow) !=
      platform::BoundedReadStatus::Read) {
    return {};
  }
  // With exceptions turned off, malformed text yields a discarded value, which fails the object
  // test below and reads as an empty list.
  const nlohmann::json document = nlohmann::json::parse(text, nullptr, false);
  if (!document.is_object()) return {};
  const auto list = document.find("refused");
  if (list == document.end() || !list->is_array()) return {};
  std::vector<Refusal> refusals;
  for (const nlohmann::json& element : *list) {
    if (!element.is_object()) continue;
    Refusal refusal{StringMember(element, "package"), StringMember(element, "module"), StringMember(element, "name")};
    if (IsPlainPackageName(refusal.package)) refusals.push_back(std::move(refusal));
  }
  return refusals;
}

// A package keeps its first entry, and a later one can only fill in an empty name: {P, m1, ""}
// merged with {P, m2, "Pack"} gives {P, m1, "Pack"}.
bool WriteRefusals(const fs::path& path, const std::vector<Refusal>& entries) {
  std::vector<Refusal> merged = ReadRefusals(path);
  for (const Refusal& entry : entries) {
    if (!IsPlainPackageName(entry.package)) continue;
    auto same = std::find_if(merged.begin(), merged.end(), [&](const Refusal& m) { return m.package == entry.package; });
    if (same == merged.end()) {
      merged.push_back(entry);
    } else if (same->name.empty()) {
      same->name = entry.name;
    }
  }
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const Refusal& refusal : merged) {
    list.push_back({{"module", refusal.module}, {"name", refusal.name}, {"package", refusal.package}});
  }
  const nlohmann::ordered_json document = {{"refused", std::move(list)}};
  const fs::path temporary = fs::path(path).concat(".tmp");
  // Texts from outside may hold invalid UTF-8: replaced rather than refused.
  const std::string text = document.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + '\n';
  return static_cast<bool>(platform::ReplaceFileContents(path, temporary, text, platform::Flush::No));
}

std::string RecordRefusal(const fs::path& dlc_folder, const fs::path& list_path, const std::string& module_name) {
  std::vector<Refusal> entries;
  for (std::string& package : FindModulePackages(dlc_folder, module_name)) {
    // The display name is not known here and stays empty, so a later WriteRefusals call can supply
    // it.
    entries.push_back({std::move(package), module_name, ""});
  }
  if (entries.empty()) return "no-package";
  return WriteRefusals(list_path, entries) ? "recorded" : "not-saved";
}

bool MovePackageAside(const fs::path& dlc_folder, const fs::path& header_file, const fs::path& aside_folder,
                      const std::string& package) {
  if (!IsPlainPackageName(package)) return false;
  const fs::path source = dlc_folder / vantor::to_path(package);
  std::error_code error;
  // Tested before anything is removed, so a call for an absent package does not cost the copy set
  // aside earlier.
  if (!fs::is_directory(source, error)) return false;
  fs::create_directories(aside_folder, error);
  const fs::path target = aside_folder / vantor::to_path(package);
  // A leftover folder would block the rename if it holds files, and the fallback copy would stop
  // at the first file that differs.
  fs::remove_all(target, error);
  if (!MoveReplacing(source, target)) return false;
  // The header follows only once the folder has moved, and its outcome does not change the result,
  // which speaks for the folder alone.
  if (fs::is_regular_file(header_file, error)) {
    (void)MoveReplacing(header_file, fs::path(aside_folder / vantor::to_path(package)).concat(".header"));
  }
  return true;
}

}  // namespace quenmark::dlc
