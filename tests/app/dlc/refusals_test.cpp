// The refusal list: finding the packages of a refused module, the file's
// format and merge, the lenient reading that passes over package names that
// are not one plain path component, and moving a package aside.
#include <gtest/gtest.h>

#include "dlc/refusals.h"
#include "dlc_files.h"

namespace quenmark::dlc {
namespace {

namespace fs = std::filesystem;
using testing::ReadText;
using testing::ScratchFolder;
using testing::WriteText;

TEST(DlcRefusals, ModuleIsFoundInEveryPackageHoldingItWithoutRegardToAsciiCase) {
  ScratchFolder dlc;
  WriteText(dlc.path / "first" / "bin" / "extra.xex", "m");
  WriteText(dlc.path / "second" / "EXTRA.XEX", "m");
  WriteText(dlc.path / "second" / "deeper" / "Extra.xex", "m");
  WriteText(dlc.path / "third" / "other.xex", "m");
  WriteText(dlc.path / "accent" / "extr\xC3\xA0.xex", "m");
  std::vector<std::string> found = FindModulePackages(dlc.path, "Extra.xex");
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{"first", "second"})) << "each package once";
  EXPECT_TRUE(FindModulePackages(dlc.path, "EXTR\xC3\x80.XEX").empty()) << "only A-Z is folded";
  EXPECT_TRUE(FindModulePackages(dlc.path / "missing", "extra.xex").empty());
}

TEST(DlcRefusals, ListIsWrittenIndentedInKeyOrderAndMergedByPackage) {
  ScratchFolder data;
  const fs::path list = data.path / "dlc-refused.json";
  WriteText(list, "[]");
  ASSERT_TRUE(WriteRefusals(list, {{"first", "extra.xex", ""}, {"second", "extra.xex", ""}}));
  EXPECT_EQ(ReadText(list),
            "{\n"
            "  \"refused\": [\n"
            "    {\n"
            "      \"module\": \"extra.xex\",\n"
            "      \"name\": \"\",\n"
            "      \"package\": \"first\"\n"
            "    },\n"
            "    {\n"
            "      \"module\": \"extra.xex\",\n"
            "      \"name\": \"\",\n"
            "      \"package\": \"second\"\n"
            "    }\n"
            "  ]\n"
            "}\n");
  EXPECT_FALSE(fs::exists(data.path / "dlc-refused.json.tmp"));

  ASSERT_TRUE(WriteRefusals(list, {{"first", "other.xex", "Pack \xC3\xA9"}, {"third", "x.xex", "T"}}));
  ASSERT_TRUE(WriteRefusals(list, {{"first", "again.xex", "Later"}}));
  const std::vector<Refusal> read = ReadRefusals(list);
  ASSERT_EQ(read.size(), 3u);
  EXPECT_EQ(read[0].module, "extra.xex") << "a listed package keeps its module";
  EXPECT_EQ(read[0].name, "Pack \xC3\xA9") << "and the first name it was given";
  EXPECT_EQ(read[2].package, "third");
  EXPECT_NE(ReadText(list).find("Pack \xC3\xA9"), std::string::npos) << "UTF-8 is not escaped";
}

TEST(DlcRefusals, ReadingPassesOverEntriesThatAreNotOnePlainName) {
  ScratchFolder data;
  const fs::path list = data.path / "dlc-refused.json";
  const std::string longest(42, 'p');
  WriteText(list, R"({"refused": [
    {"package": "kept", "module": "m.xex", "name": "N"},
    {"package": "../x"}, {"package": "/abs"}, {"package": "."}, {"package": ".."},
    {"package": "a/b"}, {"package": "a\\b"}, {"package": "nul\u0000name"}, {"package": ""},
    {"package": ")" + std::string(43, 'p') + R"("}, {"package": ")" + longest + R"("},
    {"module": "no package"}, {"package": 5}, "not an object", {"package": "bare"}]})");
  const std::vector<Refusal> read = ReadRefusals(list);
  ASSERT_EQ(read.size(), 3u);
  EXPECT_EQ(read[0].package, "kept");
  EXPECT_EQ(read[0].name, "N");
  EXPECT_EQ(read[1].package, longest);
  EXPECT_EQ(read[2].package, "bare");
  EXPECT_EQ(read[2].module, "") << "a missing member reads as empty";

  for (const char* text : {"", "not json", "[]", "{\"refused\": {}}"}) {
    WriteText(list, text);
    EXPECT_TRUE(ReadRefusals(list).empty()) << text;
  }
  EXPECT_FALSE(WriteRefusals(data.path / "no such folder" / "dlc-refused.json", {{"p", "m", ""}}));
  EXPECT_TRUE(WriteRefusals(list, {{"p", "bad \xFF module", ""}})) << "a module name that is not UTF-8 is still recorded";
  EXPECT_EQ(ReadRefusals(list).size(), 1u);
}

TEST(DlcRefusals, MovingAsideReplacesAnOlderCopyAndTakesTheHeaderAlong) {
  ScratchFolder root;
  const fs::path dlc = root.path / "dlc";
  const fs::path aside = root.path / "data" / "dlc-refused";
  const fs::path header = root.path / "Headers" / "pack.header";
  WriteText(dlc / "pack" / "new.bin", "new");
  WriteText(header, "header");
  WriteText(aside / "pack" / "old.bin", "old");
  ASSERT_TRUE(MovePackageAside(dlc, header, aside, "pack"));
  EXPECT_FALSE(fs::exists(dlc / "pack"));
  EXPECT_FALSE(fs::exists(aside / "pack" / "old.bin"));
  EXPECT_EQ(ReadText(aside / "pack" / "new.bin"), "new");
  EXPECT_EQ(ReadText(aside / "pack.header"), "header");

  WriteText(dlc / "bare" / "f.bin", "f");
  EXPECT_TRUE(MovePackageAside(dlc, root.path / "Headers" / "bare.header", aside, "bare")) << "no header";
  EXPECT_FALSE(MovePackageAside(dlc, header, aside, "missing"));
  WriteText(root.path / "x" / "keep.bin", "outside");
  EXPECT_FALSE(MovePackageAside(dlc, header, aside, "../x"));
  EXPECT_TRUE(fs::exists(root.path / "x" / "keep.bin"));
}

}  // namespace
}  // namespace quenmark::dlc
