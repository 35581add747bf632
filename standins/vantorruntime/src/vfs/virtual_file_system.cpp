/*
 * Turns guest paths into entries of mounted devices. A lookup rewrites the path through the
 * symbolic links, picks the registered device with the longest matching mount path and hands it
 * what is left of the path. One mutex guards both the device list and the link table. Both are
 * matched through lowercased, backslash-separated keys, while the entry tree compares names
 * without regard to ASCII case as it walks down through children.
 */
#include "vantor/vfs/virtual_file_system.h"

#include <algorithm>
#include <cctype>

namespace vantor::filesystem {

namespace {

// Changes only A to Z, so the result does not depend on the locale and the length stays the same.
// ResolvePath relies on that when it cuts the original string at offsets found in the lowered one.
std::string Lower(std::string_view text) {
  std::string result(text);
  std::transform(result.begin(), result.end(), result.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return result;
}

// Same path with "\" separators, no trailing separator.
std::string NormalizeSeparators(std::string_view path) {
  std::string result(path);
  // A path made only of separators shrinks to a single "\", and an empty path stays empty.
  std::replace(result.begin(), result.end(), '/', '\\');
  while (result.size() > 1 && result.back() == '\\') result.pop_back();
  return result;
}

}  // namespace

// Empty parts are dropped, so "\a//b\" gives "a" and "b". "." and ".." come out as ordinary parts.
std::vector<std::string> SplitGuestPath(std::string_view path) {
  std::vector<std::string> parts;
  std::string current;
  for (char c : path) {
    if (c == '\\' || c == '/') {
      if (!current.empty()) parts.push_back(std::move(current));
      // A moved-from string has no specified content, so it is cleared before the next part is
      // collected.
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  if (!current.empty()) parts.push_back(std::move(current));
  return parts;
}

bool NamesEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'a' && x <= 'z') x = static_cast<unsigned char>(x - 32);
    if (y >= 'a' && y <= 'z') y = static_cast<unsigned char>(y - 32);
    if (x != y) return false;
  }
  return true;
}

// An empty path returns the root itself. "." and ".." fail the whole lookup instead of moving
// through the tree, and a missing part yields null.
Entry* ResolveEntryPath(Entry* root, std::string_view path) {
  Entry* entry = root;
  for (const std::string& part : SplitGuestPath(path)) {
    if (!entry || part == "." || part == "..") return nullptr;
    entry = entry->GetChild(part);
  }
  return entry;
}

// --- Entry -----------------------------------------------------------------------

Entry::Entry(Device* device, Entry* parent, std::string name)
    : device_(device), parent_(parent), name_(std::move(name)) {}

Entry::~Entry() = default;

// The root contributes nothing, even if it has a name, so the path is relative to it: "a.bin" in
// "media" under the root gives "media\a.bin".
std::string Entry::path() const {
  if (!parent_) return {};
  std::string parent_path = parent_->path();
  return parent_path.empty() ? name_ : parent_path + "\\" + name_;
}

// The pointers are borrowed; children_ keeps the ownership.
std::vector<Entry*> Entry::children() {
  std::vector<Entry*> result;
  for (auto& child : children_) result.push_back(child.get());
  return result;
}

Entry* Entry::GetChild(std::string_view name) {
  for (auto& child : children_) {
    if (NamesEqual(child->name(), name)) return child.get();
  }
  return nullptr;
}

// A failed status and a null file both end as an empty FilePtr, so callers have one thing to test.
FilePtr Entry::OpenForReading() {
  File* file = nullptr;
  if (!system::XSucceeded(Open(1, &file)) || !file) return {};
  return FilePtr(file);
}

// --- VirtualFileSystem -------------------------------------------------------------

VirtualFileSystem::VirtualFileSystem() = default;
VirtualFileSystem::~VirtualFileSystem() = default;

// Refuses a mount that differs from an existing one only in case, slash direction or trailing
// separators. The device is taken by value, so a refused one is destroyed here.
bool VirtualFileSystem::RegisterDevice(std::unique_ptr<Device> device) {
  if (!device) return false;
  std::lock_guard lock(mutex_);
  const std::string mount = Lower(NormalizeSeparators(device->mount_path()));
  for (const auto& existing : devices_) {
    if (Lower(NormalizeSeparators(existing->mount_path())) == mount) return false;
  }
  devices_.push_back(std::move(device));
  return true;
}

bool VirtualFileSystem::UnregisterDevice(std::string_view mount_path) {
  std::lock_guard lock(mutex_);
  const std::string mount = Lower(NormalizeSeparators(mount_path));
  auto it = std::find_if(devices_.begin(), devices_.end(), [&](const auto& device) {
    return Lower(NormalizeSeparators(device->mount_path())) == mount;
  });
  if (it == devices_.end()) return false;
  // The list gives up the device here, so a pointer obtained earlier from FindDevice must no
  // longer be used.
  devices_.erase(it);
  return true;
}

bool VirtualFileSystem::RegisterSymbolicLink(std::string_view path, std::string_view target) {
  std::lock_guard lock(mutex_);
  // Registering the same link again replaces its target. The key is lowered for matching, but the
  // target keeps its case.
  symlinks_[Lower(NormalizeSeparators(path))] = NormalizeSeparators(target);
  return true;
}

bool VirtualFileSystem::UnregisterSymbolicLink(std::string_view path) {
  std::lock_guard lock(mutex_);
  return symlinks_.erase(Lower(NormalizeSeparators(path))) != 0;
}

// Needs the whole mount path to match, unlike ResolvePath, which accepts a mount as a prefix.
Device* VirtualFileSystem::FindDevice(std::string_view mount_path) {
  std::lock_guard lock(mutex_);
  const std::string mount = Lower(NormalizeSeparators(mount_path));
  for (const auto& device : devices_) {
    if (Lower(NormalizeSeparators(device->mount_path())) == mount) return device.get();
  }
  return nullptr;
}

// With a device mounted at "\Device\Cdrom0" and "game:" linked to it, "game:/media/a.bin" becomes
// "\Device\Cdrom0\media\a.bin", and the device receives "\media\a.bin".
Entry* VirtualFileSystem::ResolvePath(std::string_view path) {
  std::string resolved = NormalizeSeparators(path);
  Device* device = nullptr;
  std::string rest;
  {
    std::lock_guard lock(mutex_);
    // Links ("game:" -> "\Device\Cdrom0"), followed a few times at most.
    for (int depth = 0; depth < 8; ++depth) {
      const std::string lower = Lower(resolved);
      bool replaced = false;
      for (const auto& [link, target] : symlinks_) {
        // A link must end at a part boundary: "game" does not match "gamedata\x". A link ending in
        // ":" needs no separator after it.
        if (lower.compare(0, link.size(), link) == 0 &&
            (lower.size() == link.size() || lower[link.size()] == '\\' || link.back() == ':')) {
          std::string tail = resolved.substr(link.size());
          // "game:a.bin" leaves "a.bin", which needs a separator before it is joined to the
          // target.
          if (!tail.empty() && tail[0] != '\\') tail = "\\" + tail;
          resolved = target + tail;
          replaced = true;
          break;
        }
      }
      // Links that form a cycle end with the loop count instead, and the last rewrite goes on to
      // the device match.
      if (!replaced) break;
    }
    const std::string lower = Lower(resolved);
    size_t best = 0;
    for (const auto& candidate : devices_) {
      const std::string mount = Lower(NormalizeSeparators(candidate->mount_path()));
      // The longest mount wins, so a device mounted below another takes precedence for its own
      // subtree. Starting from 0 also skips an empty mount, which keeps back() valid.
      if (mount.size() > best && lower.compare(0, mount.size(), mount) == 0 &&
          (lower.size() == mount.size() || lower[mount.size()] == '\\' || mount.back() == ':')) {
        device = candidate.get();
        best = mount.size();
      }
    }
    if (device) rest = resolved.substr(best);
  }
  // The lock is already released here, so the device has to stay registered until its own lookup
  // returns.
  return device ? device->ResolvePath(rest) : nullptr;
}

}  // namespace vantor::filesystem
