/*
 * Builds a small policy folder in the temporary directory, damages it in one way per table row,
 * and checks what the policy loader reports. A row passes its change to the freshly written
 * folder, the loader reads the result, and both the returned policy and the JSON made from it are
 * compared with the expected state and error. Switched-off loading and a blank folder name are
 * checked after the table.
 */
#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "digest/sha256.h"
#include "gpu/diagnostics/start_probe.h"

namespace {

namespace fs = std::filesystem;

// The stream is a temporary, so it is flushed and closed at the end of the statement and the
// loader can read the file straight away. An existing file is replaced, which the cases rely on.
void Write(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

std::string Digest(const std::string& text) { return gpu::Sha256Hex(text.data(), text.size()); }

// A complete policy folder: "policy.tsv" naming the digests of its two modules.
std::string PolicyText(const std::string& vs_dxil, const std::string& ps_dxil) {
  // The lines end in CR LF and the policy name holds quotes: the loaded name must come back
  // without the CR, and the JSON must escape the quotes.
  return "policy\tstart \"a\"\r\nvs_cache\tvs-00055311\r\nps_cache\tps-002C60A9\r\nvs_ucode_sha256\t" +
         std::string(64, 'a') + "\r\nps_ucode_sha256\t" + std::string(64, 'b') + "\r\nvs_dxil_sha256\t" +
         Digest(vs_dxil) + "\r\nps_dxil_sha256\t" + Digest(ps_dxil) + "\r\n";
}

struct PolicyCase {
  const char* what;
  std::function<void(const fs::path&)> change;
  bool usable;
  std::string error;
};

TEST(StartPolicy, LoadsTheFolderOrSaysWhyNot) {
  // The process id keeps test processes running side by side out of each other's folder.
  const fs::path folder = fs::temp_directory_path() / ("start-policy-test-" + std::to_string(::getpid()));
  const auto none = [](const fs::path&) {};
  const std::vector<PolicyCase> cases = {
      {"complete", none, true, ""},
      {"no policy.tsv", [](const fs::path& f) { fs::remove(f / "policy.tsv"); }, false, "policy-file-missing"},
      {"empty policy.tsv", [](const fs::path& f) { Write(f / "policy.tsv", ""); }, false, "policy-file-missing"},
      {"ps_cache empty and vs_ucode_sha256 missing",
       [](const fs::path& f) { Write(f / "policy.tsv", "policy\tp\nvs_cache\tv\nps_cache\t\nps_ucode_sha256\tx\n"); },
       false, "policy-field-missing-ps_cache"},
      {"vs_cache without a TAB",
       [](const fs::path& f) { Write(f / "policy.tsv", "policy\tp\nvs_cache\n"); }, false,
       "policy-field-missing-vs_cache"},
      {"a module with another digest", [](const fs::path& f) { Write(f / "ps.dxil", "other"); }, false,
       "policy-dxil-sha-mismatch"},
      {"upper-case digests", [](const fs::path& f) {
         std::string digest = Digest("vs module");
         for (char& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         std::string text = PolicyText("vs module", "ps module");
         // Both digests have 64 characters, so the replacement changes the letter case and nothing
         // else.
         text.replace(text.find(Digest("vs module")), digest.size(), digest);
         Write(f / "policy.tsv", text);
       }, false, "policy-dxil-sha-mismatch"},
      {"a missing module", [](const fs::path& f) { fs::remove(f / "vs.dxil"); }, false, "policy-dxil-sha-mismatch"},
  };
  for (const PolicyCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Deleting the folder first undoes the previous row's damage, such as a removed module.
    fs::remove_all(folder);
    fs::create_directories(folder);
    Write(folder / "vs.dxil", "vs module");
    Write(folder / "ps.dxil", "ps module");
    Write(folder / "policy.tsv", PolicyText("vs module", "ps module"));
    c.change(folder);
    const gpu::StartPolicy policy = gpu::LoadStartPolicyFrom(true, folder.string());
    // The field says that loading was attempted and stays true on failure, while "loaded" in the
    // JSON follows usable.
    EXPECT_TRUE(policy.loaded);
    EXPECT_EQ(policy.usable, c.usable);
    EXPECT_EQ(policy.error, c.error);
    const auto json = nlohmann::json::parse(gpu::StartPolicyJsonOf(policy, 2));
    EXPECT_EQ(json["loaded"], c.usable);
    EXPECT_EQ(json["error"], c.error);
    EXPECT_EQ(json["selections"], 2);
    if (c.usable) {
      EXPECT_EQ(json["policy"], "start \"a\"");
      EXPECT_EQ(json["vs_cache"], "vs-00055311");
      // The assertion ends the test before the next line could dereference a null module.
      ASSERT_NE(policy.vertex_module, nullptr);
      EXPECT_EQ(std::string(policy.vertex_module->begin(), policy.vertex_module->end()), "vs module");
    }
    if (c.error == "policy-file-missing") {
      EXPECT_EQ(json["policy_file_sha256"], "");
    }
  }
  EXPECT_FALSE(gpu::LoadStartPolicyFrom(false, folder.string()).loaded);
  EXPECT_FALSE(gpu::LoadStartPolicyFrom(true, std::string()).loaded);
  EXPECT_EQ(gpu::StartPolicyJsonOf(gpu::LoadStartPolicyFrom(false, folder.string()), 0), "null");
  fs::remove_all(folder);
}

}  // namespace
