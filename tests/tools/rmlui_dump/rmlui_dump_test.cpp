// rmlui_dump on a fixture: the boxes of the menu bar, the centred identity
// block and the dialog, and the text runs of the tab labels.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

namespace {

const char* kFonts = "/usr/share/fonts/truetype/roboto/unhinted/";

// A status of -1 remains when the pipe can't be opened, so a launch failure is not mistaken for
// success.
struct Output {
  int status = -1;
  std::map<std::string, nlohmann::json> by_id;
  std::vector<nlohmann::json> runs;
};

// The command goes through the shell, so callers must quote arguments that contain spaces. The
// tool's output is read as one JSON object per line.
Output RunDump(const std::string& args) {
  Output out;
  std::string command = std::string(RMLUI_DUMP_TOOL) + " " + args + " 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  std::string text;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
  // Called after reading to end of file, so the tool can't block on a full pipe. The result is a
  // wait status, which is 0 only for a normal exit with code 0.
  out.status = pclose(pipe);
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    // With exceptions turned off, a line that isn't JSON yields a discarded value and is skipped.
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded()) continue;
    if (j.contains("text")) out.runs.push_back(j);
    else if (!j["id"].get<std::string>().empty()) out.by_id[j["id"].get<std::string>()] = j;
  }
  return out;
}

TEST(RmlUiDump, GivesTheBoxesOfTheFixture) {
  // Doubling both size and dp doubles each expected value. The identity x fits a centred block 480
  // dp wide: (1280 - 480) / 2 = 400, and (600 - 480) / 2 = 60 in the narrow window, where the
  // dialog also shrinks from 600 to 552.
  struct Case {
    const char* size;
    float dp;
    float tab_x[3];
    float identity_x;
    float dialog_w;
  } cases[] = {{"1280x720", 1, {20, 190.667f, 273.333f}, 400, 600},
               {"2560x1440", 2, {40, 381.333f, 546.667f}, 800, 1200},
               {"600x720", 1, {20, 190.667f, 273.333f}, 60, 552}};
  for (auto& c : cases) {
    std::ostringstream args;
    args << "--size " << c.size << " --dp " << c.dp << " '--font' '" << kFonts
         << "RobotoCondensed-Regular.ttf=Roboto Condensed:400:fallback' '--font' '" << kFonts
         << "RobotoCondensed-Bold.ttf=Roboto Condensed:700' " << RMLUI_DUMP_FIXTURE;
    Output out = RunDump(args.str());
    ASSERT_EQ(out.status, 0) << args.str();
    const char* tabs[] = {"settings", "dlc", "exit"};
    for (int i = 0; i < 3; ++i) {
      // Checked first because operator[] would insert a null value for a missing id, and reading a
      // float from that throws.
      ASSERT_TRUE(out.by_id.count(tabs[i]));
      EXPECT_NEAR(out.by_id[tabs[i]]["x"].get<float>(), c.tab_x[i], 0.01f) << tabs[i] << " " << c.size;
      EXPECT_EQ(out.by_id[tabs[i]]["tag"], "button");
      EXPECT_EQ(out.by_id[tabs[i]]["class"], "tab");
    }
    EXPECT_NEAR(out.by_id["identity"]["x"].get<float>(), c.identity_x, 0.01f);
    EXPECT_NEAR(out.by_id["dialog"]["w"].get<float>(), c.dialog_w, 0.01f);
    ASSERT_EQ(out.runs.size(), 3u);
    EXPECT_EQ(out.runs[0]["text"], "SETTINGS");
    EXPECT_NEAR(out.runs[0]["font_px"].get<float>(), 17.333f * c.dp, 0.01f);
    EXPECT_GE(out.runs[0]["x"].get<float>(), c.tab_x[0]);
    EXPECT_GT(out.runs[0]["w"].get<float>(), 40.f * c.dp);
  }
}

TEST(RmlUiDump, RefusesBadArguments) {
  for (const char* args : {"", "--size 0x10 x.rml", "--dp -1 x.rml", "--font nofamily x.rml", "a.rml b.rml"})
    EXPECT_NE(RunDump(args).status, 0) << args;
  // The arguments are well formed here; the document's absence alone must cause the failure.
  EXPECT_NE(RunDump("/nonexistent/doc.rml").status, 0);
}

}  // namespace
