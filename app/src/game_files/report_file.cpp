/*
 * Turns a check's report into JSON text and back. Reading is all or nothing: the fingerprint and
 * verdict are judged first, and any key of the wrong type discards the whole report. Absent keys
 * other than these two keep the defaults of Report.
 */
#include "game_files/report_file.h"

#include <nlohmann/json.hpp>

#include <limits>

namespace quenmark::game_files {
namespace {

using nlohmann::json;

// An absent key counts as an empty list. On failure some names may already have been added, which
// does no harm because ReadSavedReport then drops its report.
bool ReadNames(const json& object, const char* key, std::vector<std::string>& names) {
  const auto it = object.find(key);
  if (it == object.end()) return true;
  if (!it->is_array()) return false;
  for (const json& name : *it) {
    if (!name.is_string()) return false;
    names.push_back(name.get<std::string>());
  }
  return true;
}

std::optional<Verdict> SavedVerdict(const json& value) {
  if (!value.is_string()) return std::nullopt;
  const std::string& text = value.get_ref<const std::string&>();
  // kUnchecked is left out on purpose of the rule: ReportJson can write "unchecked", but such a
  // text is refused here because it describes no finished check.
  for (Verdict verdict : {Verdict::kOk, Verdict::kDamaged, Verdict::kOtherCopy}) {
    if (text == VerdictName(verdict)) return verdict;
  }
  return std::nullopt;
}

}  // namespace

std::string ReportJson(const Report& report, std::string_view fingerprint) {
  // The sorted keys come from the library's default object type, not from the order of these
  // assignments.
  json object = json::object();
  object["checked"] = report.checked;
  object["damaged"] = report.damaged;
  object["fingerprint"] = std::string(fingerprint);
  object["missing"] = report.missing;
  object["notified"] = report.notified;
  object["resized"] = report.resized;
  object["seconds"] = report.seconds;
  object["verdict"] = std::string(VerdictName(report.verdict));
  return object.dump(2) + "\n";
}

std::optional<Report> ReadSavedReport(std::string_view text, std::string_view fingerprint) {
  // With exceptions turned off, malformed text gives a discarded value, which is not an object, so
  // the next test covers it too.
  const json object = json::parse(text.begin(), text.end(), nullptr, false);
  if (!object.is_object()) return std::nullopt;
  const auto saved_fingerprint = object.find("fingerprint");
  // A text without a fingerprint is accepted only when the caller's fingerprint is empty as well.
  if (saved_fingerprint != object.end()) {
    if (!saved_fingerprint->is_string() || saved_fingerprint->get_ref<const std::string&>() != fingerprint) {
      return std::nullopt;
    }
  } else if (!fingerprint.empty()) {
    return std::nullopt;
  }
  const auto verdict_value = object.find("verdict");
  if (verdict_value == object.end()) return std::nullopt;
  const std::optional<Verdict> verdict = SavedVerdict(*verdict_value);
  if (!verdict) return std::nullopt;
  Report report;
  report.verdict = *verdict;
  if (const auto it = object.find("checked"); it != object.end()) {
    // The unsigned test refuses negative and fractional numbers. The comparison is made in 64
    // bits, so 4294967296 is refused instead of being narrowed to 0.
    if (!it->is_number_unsigned() || it->get<uint64_t>() > std::numeric_limits<uint32_t>::max()) return std::nullopt;
    report.checked = it->get<uint32_t>();
  }
  if (!ReadNames(object, "damaged", report.damaged) || !ReadNames(object, "resized", report.resized) ||
      !ReadNames(object, "missing", report.missing)) {
    return std::nullopt;
  }
  if (const auto it = object.find("seconds"); it != object.end()) {
    if (!it->is_number()) return std::nullopt;
    report.seconds = it->get<double>();
  }
  if (const auto it = object.find("notified"); it != object.end()) {
    if (!it->is_boolean()) return std::nullopt;
    report.notified = it->get<bool>();
  }
  return report;
}

}  // namespace quenmark::game_files
