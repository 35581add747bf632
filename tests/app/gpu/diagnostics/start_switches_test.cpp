/*
 * Checks how the text of the start switches and of the policy file is read, using tables of inputs
 * and expected results. The switch tests share nothing. The policy tests chain two steps: text is
 * parsed into fields, which are then searched for the first required key without a value.
 */
#include <array>
#include <cstdint>
#include <optional>
#include <tuple>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "gpu/diagnostics/start_policy_file.h"
#include "gpu/diagnostics/start_recognition.h"
#include "gpu/diagnostics/start_switches.h"

namespace {

// A leading whole number from 1 to 8 counts, even with blanks before or text after it, so "3abc"
// gives 3; the other texts give 1.
TEST(StartSwitches, StopOccurrence) {
  const std::vector<std::pair<const char*, int>> cases = {
      {nullptr, 1}, {"", 1}, {"0", 1}, {"9", 1}, {"-3", 1}, {"x", 1}, {"8", 8}, {"3abc", 3}, {" 2", 2}};
  for (const auto& [text, value] : cases) EXPECT_EQ(gpu::ParseStartStopOccurrence(text), value) << (text ? text : "unset");
}

// Unknown text gives -1, which keeps it apart from 0, no variation. Diagnostics being off wins
// over the text: "x" then gives 0.
TEST(StartSwitches, VariationSelection) {
  const std::vector<std::tuple<bool, const char*, int>> cases = {
      {true, "B1", 1},  {false, "B1", 0}, {true, nullptr, 0}, {true, "", 0},
      {true, "b1", -1}, {true, "B1 ", -1}, {true, "B12", -1}, {false, "x", 0}};
  for (const auto& [diagnostics, text, value] : cases)
    EXPECT_EQ(gpu::StartVariationSelection(diagnostics, text), value) << diagnostics << " " << (text ? text : "unset");
}

TEST(StartSwitches, RedColours) {
  // Red means r above 0 and at most 1 (0x3F000000 is 0.5), g and b zero of either sign, and a
  // exactly 1.
  const std::vector<std::pair<std::array<std::uint32_t, 4>, bool>> cases = {
      {{0x3F000000, 0, 0, 0x3F800000}, true},
      {{0x3F800000, 0x80000000, 0x80000000, 0x3F800000}, true},
      {{0x3F800001, 0, 0, 0x3F800000}, false},  // 1.0000001
      {{0, 0, 0, 0x3F800000}, false},
      {{0x3F000000, 0, 0, 0x3F7FFFFF}, false},  // a = 0.99999994
      {{0x3F000000, 0x7FC00000, 0, 0x3F800000}, false},
      {{0x7F800000, 0, 0, 0x3F800000}, false},
  };
  for (const auto& [c40, red] : cases) EXPECT_EQ(gpu::IsStartRed(c40.data()), red) << std::hex << c40[0];
}

const std::string kComplete =
    "policy\tp1\nvs_cache\tvs-00055311\nps_cache\tps-002C60A9\nvs_ucode_sha256\ta\nps_ucode_sha256\tb\n"
    "vs_dxil_sha256\tc\nps_dxil_sha256\td\n";

TEST(StartPolicyFile, LinesKeysAndValues) {
  const gpu::StartPolicyFields fields = gpu::ParseStartPolicyText(
      "policy\tfirst\r\npolicy\tlater\r\n\r\n\nvs_cache\r\nextra\tx\ty\r\nempty\t\nlast\tz\r");
  // The later duplicate wins, a line without a tab is dropped, and only the first tab splits a
  // line.
  EXPECT_EQ(fields, (gpu::StartPolicyFields{{"policy", "later"}, {"extra", "x\ty"}, {"empty", ""}, {"last", "z"}}));
}

// A key with an empty value counts as missing, and keys are case-sensitive.
TEST(StartPolicyFile, TheFirstMissingRequiredKeyIsNamed) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {kComplete, ""},
      {"", "policy-field-missing-policy"},
      {"policy\tp\n", "policy-field-missing-vs_cache"},
      {"policy\tp\nvs_cache\nps_cache\tq\n", "policy-field-missing-vs_cache"},
      {"policy\tp\nvs_cache\tv\nps_cache\t\n", "policy-field-missing-ps_cache"},
      {"Policy\tp\n" + kComplete.substr(kComplete.find('\n') + 1), "policy-field-missing-policy"},
  };
  for (const auto& [text, error] : cases)
    EXPECT_EQ(gpu::MissingStartPolicyField(gpu::ParseStartPolicyText(text)), error) << text;
  std::string crlf;
  for (char c : kComplete) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  EXPECT_EQ(gpu::ParseStartPolicyText(crlf), gpu::ParseStartPolicyText(kComplete));
}

}  // namespace
