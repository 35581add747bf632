// The program carries the title witness's eight C exports in its dynamic
// symbol table, where an outside harness finds them.
#include <gtest/gtest.h>

#include <string>

#include "../../diagnostics/test_support.h"
#include "platform/process.h"

namespace {

TEST(WitnessExports, ProgramExportsAllEight) {
  const std::string program = (quenmark::platform::ExecutablePath().parent_path() / "quenmark").string();
  std::string output;
  ASSERT_EQ(incident_tests::RunCommand("nm -D --defined-only " + incident_tests::ShellQuote(program), output), 0);
  for (const char* name : {"Arm", "Wait", "Fault", "Mutation", "DiagnosticEnd", "HostWorker", "Complete", "SelfExit"}) {
    EXPECT_NE(output.find(std::string(" T NativeTitleWitness") + name + "\n"), std::string::npos) << name;
  }
}

}  // namespace
