#include "data/guards.h"

#include <algorithm>
#include <stdexcept>
#include <system_error>

#include "data/paths.h"
#include "platform/environment.h"
#include "platform/files.h"

namespace quenmark::data {
namespace {

thread_local const TrustedRoots* current_roots = nullptr;

template <typename Char>
Char FoldCase(Char c) {
  return (c >= Char('a') && c <= Char('z')) ? static_cast<Char>(c - Char('a') + Char('A')) : c;
}

// Ordinal comparison with letter case ignored, as the system compares folder names. Compares
// the platform's own texts, so no element is converted or copied: the guards run this for
// every prefix of every path against every trusted root.
bool SameElement(const std::filesystem::path::string_type& a, const std::filesystem::path::string_type& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (FoldCase(a[i]) != FoldCase(b[i])) return false;
  }
  return true;
}

// Moves `at` past empty elements (the one a trailing separator leaves).
void SkipEmpty(std::filesystem::path::const_iterator& at, const std::filesystem::path::const_iterator& end) {
  while (at != end && at->empty()) ++at;
}

// How many leading elements of `path` are exempt from inspection: a prefix is exempt when it
// is a trusted root or an ancestor of one, that is when its elements begin one of the roots.
// One pass per root, instead of comparing every prefix with every root.
std::size_t ExemptElements(const std::filesystem::path& path) {
  if (current_roots == nullptr) return 0;
  std::size_t exempt = 0;
  for (const std::filesystem::path& root : *current_roots) {
    std::size_t matched = 0;
    std::filesystem::path::const_iterator at = path.begin();
    std::filesystem::path::const_iterator in_root = root.begin();
    for (;;) {
      SkipEmpty(at, path.end());
      SkipEmpty(in_root, root.end());
      if (at == path.end() || in_root == root.end() || !SameElement(at->native(), in_root->native())) break;
      ++matched;
      ++at;
      ++in_root;
    }
    exempt = std::max(exempt, matched);
  }
  return exempt;
}

}  // namespace

TrustedRootsScope::TrustedRootsScope() : previous_(current_roots) { current_roots = &roots_; }

TrustedRootsScope::~TrustedRootsScope() { current_roots = previous_; }

const TrustedRoots* CurrentTrustedRoots() { return current_roots; }

bool IsWithin(const std::filesystem::path& path, const std::filesystem::path& ancestor) {
  std::filesystem::path::const_iterator inner = path.begin();
  std::filesystem::path::const_iterator outer = ancestor.begin();
  for (;;) {
    SkipEmpty(inner, path.end());
    SkipEmpty(outer, ancestor.end());
    if (outer == ancestor.end()) return true;
    if (inner == path.end() || !SameElement(inner->native(), outer->native())) return false;
    ++inner;
    ++outer;
  }
}

PathType InspectPath(const std::filesystem::path& path) {
  std::error_code error;
  platform::FileKind kind = platform::InspectNoFollow(path, error);
  if (error) throw std::filesystem::filesystem_error("Inspect migration path", path, error);
  switch (kind) {
    case platform::FileKind::NotFound: return PathType::NotFound;
    case platform::FileKind::Regular: return PathType::RegularFile;
    case platform::FileKind::Directory: return PathType::Directory;
    case platform::FileKind::Symlink: return PathType::SymbolicLink;
    case platform::FileKind::Other: return PathType::Other;
  }
  return PathType::Other;
}

void GuardPath(const std::filesystem::path& path) {
  if (!IsAbsolutePath(path)) throw std::runtime_error("Migration path must be absolute: " + Utf8Path(path));
  const std::filesystem::path normal = NormalForm(path);
  const std::size_t exempt = ExemptElements(normal);
  std::filesystem::path prefix;
  std::size_t depth = 0;
  for (const std::filesystem::path& element : normal) {
    if (element.empty()) continue;
    prefix /= element;
    if (++depth <= exempt) continue;
    PathType type = InspectPath(prefix);
    if (type == PathType::SymbolicLink) throw std::runtime_error("Migration refuses link: " + Utf8Path(prefix));
    if (type == PathType::Junction) throw std::runtime_error("Migration refuses reparse point: " + Utf8Path(prefix));
  }
}

std::filesystem::path PathFromUtf8(const std::string& text) {
  if (text.empty() || text.find('\0') != std::string::npos) {
    throw std::runtime_error("Empty path or embedded NUL in migration");
  }
  // Same conversion as a location text; only the empty-text message differs.
  return PathFromLocationText(text);
}

void EnsureDirectory(const std::filesystem::path& path) {
  GuardPath(path);
  std::error_code error;
  std::filesystem::create_directories(path, error);
  if (error) throw std::filesystem::filesystem_error("create_directories", path, error);
}

std::filesystem::path DocumentsFolder() {
  std::error_code error;
  std::filesystem::path documents = platform::DocumentsFolder(error);
  if (error) {
    throw std::runtime_error("Cannot discover Windows Documents; select --data_root to use an isolated folder");
  }
  return documents;
}

std::filesystem::path XdgDirectory(const std::string& text, const Environment& environment,
                                   const std::filesystem::path& default_relative) {
  if (!text.empty()) {
    std::filesystem::path path = PathFromUtf8(text);
    if (IsAbsolutePath(path)) return NormalForm(path);
  }
  if (IsAbsolutePath(environment.home_dir)) return environment.home_dir / default_relative;
  throw std::runtime_error("Cannot discover legacy XDG directory");
}

void AddTrustedRoot(TrustedRoots& roots, const std::filesystem::path& path) {
  if (!IsAbsolutePath(path)) return;
  roots.push_back(NormalForm(path));
  try {
    roots.push_back(CanonicalPath(path));
  } catch (const std::exception&) {
    // Only the normal form is trusted when the canonical form cannot be computed.
  }
}

void CollectTrustedRoots(TrustedRoots& roots, const Paths& paths, const Environment& environment) {
  AddTrustedRoot(roots, paths.install_dir);
  AddTrustedRoot(roots, paths.portable_base);
  AddTrustedRoot(roots, environment.home_dir);
  AddTrustedRoot(roots, environment.local_app_data);
  AddTrustedRoot(roots, paths.data_root.parent_path());
  if (paths.pending_source) AddTrustedRoot(roots, paths.pending_source->parent_path());
  if (environment.platform == Platform::Xdg && IsAbsolutePath(environment.home_dir)) {
    // A folder that cannot be named is simply not trusted.
    const std::pair<const std::string*, const char*> folders[] = {
        {&environment.xdg_data_home, ".local/share"},
        {&environment.xdg_config_home, ".config"},
        {&environment.xdg_cache_home, ".cache"},
        {&environment.xdg_state_home, ".local/state"},
    };
    for (const auto& [text, fallback] : folders) {
      try {
        AddTrustedRoot(roots, XdgDirectory(*text, environment, fallback));
      } catch (const std::exception&) {
      }
    }
  }
}

}  // namespace quenmark::data
