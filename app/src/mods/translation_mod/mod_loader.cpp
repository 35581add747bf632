/*
 * Turns a mod folder into a ModInfo, or into an error text. LoadMod drives the rest: it checks the
 * folder's name and kind, reads "mod.toml" through ReadModFile, lets ParseModDescription pick the
 * dictionary's file name, then reads that file and hands its text to ParseDictionary. Results are
 * built in local objects and handed over at the end, so a failed step leaves the caller's mod as
 * it was. Failures come back as false plus a message, and exceptions from the JSON and TOML
 * parsers are turned into the same form.
 */
#include "mods/translation_mod/mod_loader.h"

#include <exception>
#include <set>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>
#include <toml++/toml.h>
#include <utf8.h>

#include "platform/bounded_read.h"
#include "platform/files.h"

namespace quenmark::translation {
namespace {

// Equals the highest entry count that the two count bytes of a TXU header can hold.
constexpr size_t kMaxTextIds = 65535;
// Counted in UTF-16 code units, not bytes, to match the per-entry limit in txu.cpp.
constexpr size_t kMaxTextUnits = 65535;
constexpr const char* kIdsAndStrings = "Expected decimal uint32 IDs and string values";
constexpr const char* kObjectOfIds = "Expected an object with at most 65535 text IDs";
// Nesting past this depth is not followed: no dictionary holds any.
constexpr int kDeepestNesting = 64;

std::string BoundedError(const std::filesystem::path& path) {
  return "Cannot read bounded mod file: " + path.string();
}

// Thrown by the parse callback to stop at the first nested value.
struct NestedValue {};

// Accepts plain decimal digits only: no sign, space or hex. Leading zeros pass, so "7" and "007"
// both give 7; ParseDictionary catches that clash. `id` is written only on success.
bool ParseId(const std::string& key, uint32_t& id) {
  if (key.empty()) return false;
  uint64_t value = 0;
  for (char c : key) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    // Checked after each digit, so `value` is at most 0xFFFFFFFF before the next multiplication
    // and the 64-bit sum cannot wrap. "4294967295" passes; "4294967296" fails on its last digit.
    if (value > 0xFFFFFFFFull) return false;
  }
  id = static_cast<uint32_t>(value);
  return true;
}

// A missing table, a missing key and a value of another type all give the fallback: `name = 5`
// yields the folder name, not an error.
std::string StringOr(const toml::table* table, std::string_view key, std::string fallback) {
  if (!table) return fallback;
  const toml::node* node = table->get(key);
  if (!node || !node->is_string()) return fallback;
  return node->as_string()->get();
}

}  // namespace

// With dots and separators excluded, a valid name can be neither ".." nor a path of several parts,
// so joining it to the mods folder stays one level below it.
bool IsValidModFolderName(std::string_view name) {
  if (name.empty() || name.size() > 80) return false;
  for (char c : name) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool ReadModFile(const std::filesystem::path& path, std::string& out, std::string& error) {
  switch (platform::ReadBoundedFile(path, kMaxModFileBytes, out)) {
    case platform::BoundedReadStatus::Read:
      return true;
    case platform::BoundedReadStatus::NotReadable:
      error = BoundedError(path);
      return false;
    case platform::BoundedReadStatus::OpenFailed:
      error = "Cannot open mod file: " + path.string();
      return false;
    case platform::BoundedReadStatus::ReadFailed:
      error = "Cannot finish reading mod file";
      return false;
    case platform::BoundedReadStatus::Changed:
      error = "Mod file changed while being read";
      return false;
  }
  // Reached only for a status that none of the cases names; it counts as unreadable.
  error = BoundedError(path);
  return false;
}

bool ParseDictionary(std::string_view json, Dictionary& dictionary, std::string& error) {
  if (json.size() > kMaxModFileBytes) {
    error = "Translation JSON is too large";
    return false;
  }
  // The JSON library keeps one value per key in the finished object, so repeated keys can only be
  // noticed here, while the text is still being parsed.
  std::set<std::string> keys;
  bool duplicate = false;
  bool nested = false;
  bool object_root = false;
  try {
    const nlohmann::json::parser_callback_t callback = [&](int depth, nlohmann::json::parse_event_t event,
                                                           nlohmann::json& parsed) {
      using Event = nlohmann::json::parse_event_t;
      const bool opens = event == Event::object_start || event == Event::array_start;
      // Remembered for the NestedValue handler, which has no finished root to inspect when it
      // picks its message.
      if (opens && depth == 0) object_root = event == Event::object_start;
      // Only a flat object is a dictionary: a nested value is dropped unbuilt
      // (its keys still count for duplicates), and a deep one ends the parse.
      if (opens && depth > 0) {
        nested = true;
        // Depth 0 is the root, so containers at depths 1 to 64 are skipped while parsing goes on,
        // and one at depth 65 throws.
        if (depth > kDeepestNesting) throw NestedValue{};
        return false;
      }
      if (event == Event::key && !keys.insert(parsed.get<std::string>()).second) duplicate = true;
      return true;
    };
    // The flags after the callback make syntax errors throw and comments count as syntax errors;
    // the handler below turns the exception into the error text.
    const nlohmann::json root = nlohmann::json::parse(json.begin(), json.end(), callback, true, false);
    if (duplicate) {
      error = "Duplicate translation ID in JSON";
      return false;
    }
    if (!root.is_object() || root.size() > kMaxTextIds) {
      error = kObjectOfIds;
      return false;
    }
    // Has to be asked separately: the callback kept nested values out of `root`, so the loop below
    // could not be relied on to meet them.
    if (nested) {
      error = kIdsAndStrings;
      return false;
    }
    Dictionary parsed;
    for (const auto& [key, value] : root.items()) {
      uint32_t id = 0;
      if (!ParseId(key, id) || !value.is_string()) {
        error = kIdsAndStrings;
        return false;
      }
      const std::string& text = value.get_ref<const std::string&>();
      if (text.find('\0') != std::string::npos) {
        error = "Translation contains NUL or exceeds the text limit";
        return false;
      }
      // Measured after conversion because a character beyond U+FFFF takes two units: 40000 of them
      // make 80000 units and are refused.
      if (utf8::utf8to16(text).size() > kMaxTextUnits) {
        error = "Translation contains NUL or exceeds the text limit";
        return false;
      }
      // The key set compared spellings; this compares numbers. {"7": "a", "007": "b"} passes the
      // first test and fails here.
      if (!parsed.emplace(id, text).second) {
        error = "Text IDs must be unique after decimal conversion";
        return false;
      }
    }
    dictionary.swap(parsed);
    return true;
  } catch (const NestedValue&) {
    // NestedValue does not derive from std::exception, so it needs this handler of its own.
    error = object_root ? kIdsAndStrings : kObjectOfIds;
  } catch (const std::exception& e) {
    error = e.what();
  }
  return false;
}

bool ParseModDescription(std::string_view toml_text, std::string_view folder_name, ModDescription& out,
                         std::string& error) {
  try {
    const toml::table document = toml::parse(toml_text);
    // Null when "mod" is absent or not a table. StringOr then returns its fallbacks, and the type
    // test below refuses the file.
    const toml::table* mod = document["mod"].as_table();
    if (StringOr(mod, "type", "") != "translation" || StringOr(mod, "base_language", "") != "en") {
      error = "This loader requires type=translation and base_language=en";
      return false;
    }
    std::string texts = StringOr(mod, "texts", "textos.json");
    // The name must equal its own last path component: "sub/textos.json" shrinks to "textos.json"
    // and is refused. "." and ".." equal theirs, hence the explicit tests, and a backslash is not
    // a separator on every platform.
    const std::filesystem::path texts_path(texts);
    // A NUL would cut the name where the file is opened: "textos.json\0.evil"
    // would read another file than the one named.
    if (texts.empty() || texts == "." || texts == ".." || texts.find('\\') != std::string::npos ||
        texts.find('\0') != std::string::npos ||
        texts_path.filename().string() != texts) {
      error = "The texts file must be inside the mod folder";
      return false;
    }
    out.texts_file = std::move(texts);
    out.name = StringOr(mod, "name", std::string(folder_name));
    out.version = StringOr(mod, "version", "");
    return true;
  } catch (const toml::parse_error& e) {
    // This handler must stand before the general one, which would otherwise take the parser's
    // exception too.
    error = std::string(e.description());
  } catch (const std::exception& e) {
    error = e.what();
  }
  return false;
}

bool LoadMod(const std::filesystem::path& folder, ModInfo& mod, std::string& error) {
  const std::string folder_name = folder.filename().string();
  // A path ending in a separator has an empty filename and is refused here as well.
  if (!IsValidModFolderName(folder_name)) {
    error = "Invalid translation mod folder name";
    return false;
  }
  const std::filesystem::path description_path = folder / "mod.toml";
  // A mod folder that is a link would let the loader read outside mods/.
  std::error_code inspect_error;
  if (platform::InspectNoFollow(folder, inspect_error) != platform::FileKind::Directory) {
    error = BoundedError(description_path);
    return false;
  }
  std::string description_text;
  if (!ReadModFile(description_path, description_text, error)) return false;
  ModDescription description;
  if (!ParseModDescription(description_text, folder_name, description, error)) return false;
  try {
    ModInfo loaded;
    loaded.id = folder_name;
    loaded.name = std::move(description.name);
    loaded.version = std::move(description.version);
    std::string dictionary_text;
    if (!ReadModFile(folder / description.texts_file, dictionary_text, error)) return false;
    if (!ParseDictionary(dictionary_text, loaded.texts, error)) return false;
    // An empty dictionary still counts as loaded; LoadConfiguredMod decides what that means.
    mod = std::move(loaded);
    return true;
  } catch (const std::exception& e) {
    error = e.what();
  }
  return false;
}

}  // namespace quenmark::translation
