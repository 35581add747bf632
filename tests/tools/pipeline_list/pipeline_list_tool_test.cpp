// The list reader refuses every list whose facts disagree, naming the fault.
#include <gtest/gtest.h>

#include <string>

#include "list_reader.h"

namespace quenmark::tools {
namespace {

// A consistent record: its key and layout agree with the contents, and its state has 21 words. The
// failing cases below each start from it or from a list around it.
const std::string kRecord0 =
    R"({"key":"3910c49d29a4fabe","vs":"vs-000531B5","ps":"ps-002C5E01","layout":"657e71664cad2e36",)"
    R"("elements":[["POSITION",0,7,0,0],["TEXCOORD",0,17,0,12]],)"
    R"("state":[65537,15,0,0,3,0,0,1,1,0,3,0,0,7,7,255,255,0,1,0,0]})";

// Both arguments are spliced in as raw JSON, so a test can pass malformed or contradictory text.
// By default one world refers to record 0.
std::string List(const std::string& record, const std::string& worlds = R"([{"key":"002C8924","records":[0]}])") {
  return R"({"records":[)" + record + R"(],"worlds":)" + worlds + "}";
}

// Changes the first occurrence only. `from` must occur in the text; otherwise find gives npos and
// replace throws std::out_of_range.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
  text.replace(text.find(from), from.size(), to);
  return text;
}

TEST(PipelineListReader, ReadsTheStandInRecordAndGeneratesItsTables) {
  PipelineListFile list;
  std::string error;
  ASSERT_TRUE(ReadPipelineList(List(kRecord0), list, error)) << error;
  ASSERT_EQ(list.records.size(), 1u);
  EXPECT_EQ(list.records[0].key, 0x3910c49d29a4fabeull);
  // The 64 letters are a recognisable marker, looked for again in the generated source.
  const std::string source = PipelineListSource(list, std::string(64, 'a'));
  EXPECT_NE(source.find(R"({"POSITION", 0, 7, 0, 0},)"), std::string::npos) << source;
  EXPECT_NE(source.find("{0x002C8924u, 0, 1},"), std::string::npos) << source;
  EXPECT_NE(source.find(", 1, \"" + std::string(64, 'a') + "\"}"), std::string::npos) << source;
}

TEST(PipelineListReader, EveryDisagreementFailsWithItsReason) {
  // Each reason is a fragment of the expected message. Changing an element offset from 12 to 16
  // must be reported against the layout, while changing a state word is reported against the key.
  // The two world keys differ only in letter case and must still count as the same one.
  const struct {
    std::string text;
    const char* reason;
  } cases[] = {
      {List(Replace(kRecord0, "3910c49d29a4fabe", "390b4f3aae1731dd")), "key 390b4f3aae1731dd differs"},
      {List(Replace(kRecord0, "[\"TEXCOORD\",0,17,0,12]", "[\"TEXCOORD\",0,17,0,16]")), "layout 657e71664cad2e36 differs"},
      {List(Replace(kRecord0, "65537,15", "65537,14")), "key 3910c49d29a4fabe differs"},
      {List(Replace(kRecord0, "ps-002C5E01", "ps-002C5E01\\\"")), "\"ps\" is not a shader name"},
      {List(Replace(kRecord0, ",0,1,0,0]}", ",0,1,0]}")), "\"state\" is not 21 words"},
      {List(kRecord0, R"([{"key":"002C8924","records":[1]}])"), "not a record of the list"},
      {List(kRecord0, R"([{"key":"002C8924","records":[0]},{"key":"002c8924","records":[0]}])"), "listed twice"},
      {"{\"records\":[]", "not JSON"},
  };
  for (const auto& c : cases) {
    PipelineListFile list;
    std::string error;
    EXPECT_FALSE(ReadPipelineList(c.text, list, error)) << c.reason;
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
  }
}

}  // namespace
}  // namespace quenmark::tools
