// Kills a start of the data-folder preparation with SIGKILL at many chosen steps of its
// migration (while staging, while publishing, around the commit) and checks that the next
// start completes it: every source file arrives once with its fingerprint, the sources stay
// untouched, and no temporary is left.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <set>
#include <string>
#include <vector>

#include "data/fingerprint.h"
#include "data/journal.h"
#include "test_folder.h"

namespace quenmark::data {
namespace {

using testing::ReadFile;
using testing::TestFolder;
using testing::WriteFile;

struct ChildRun {
  bool killed = false;  // by SIGKILL
  int exit_code = -1;
  std::string out;
  std::string err;
};

ChildRun RunChild(const std::filesystem::path& machine, long kill_step) {
  const std::filesystem::path out = machine / "child.out";
  const std::filesystem::path err = machine / "child.err";
  const std::string step = std::to_string(kill_step);
  pid_t pid = ::fork();
  if (pid == 0) {
    int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out_fd < 0 || err_fd < 0 || ::dup2(out_fd, 1) < 0 || ::dup2(err_fd, 2) < 0) ::_exit(126);
    ::execl(MIGRATION_FAULT_CHILD, MIGRATION_FAULT_CHILD, machine.c_str(), step.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ChildRun run;
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return run;
  run.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  if (WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
  run.out = ReadFile(out);
  run.err = ReadFile(err);
  std::filesystem::remove(out);
  std::filesystem::remove(err);
  return run;
}

// One legacy file and where the migration puts it, relative to the machine folder.
struct Placement {
  std::string source;
  std::string destination;
};

// An old installation's configuration, logs, dlc and mods, guest data under Documents and the
// installation's defaults: a little over three hundred files, a few of them larger than one
// copy block, a few empty.
std::vector<Placement> BuildLayout(const std::filesystem::path& machine) {
  std::vector<Placement> files;
  int made = 0;
  auto add = [&](const std::string& source, const std::string& destination) {
    ++made;
    std::string content;
    if (made % 97 == 0) {
      content = std::string(150000 + made, static_cast<char>('a' + made % 26));
    } else if (made % 41 != 0) {
      for (int i = 0; i <= made % 7; ++i) content += "# " + source + "\n";
    }
    WriteFile(machine / source, content);
    files.push_back({source, destination});
  };
  add("install/quenmark.toml", "install/data/quenmark.toml");
  WriteFile(machine / "install/defaults/quenmark.toml", "# defaults\n");
  for (int i = 0; i < 40; ++i) {
    add("install/logs/run-" + std::to_string(i) + ".log", "install/data/logs/legacy/install/run-" + std::to_string(i) + ".log");
  }
  for (int pack = 0; pack < 3; ++pack) {
    for (int i = 0; i < 30; ++i) {
      const std::string relative = "pack" + std::to_string(pack) + "/part" + std::to_string(i % 3) + "/f" + std::to_string(i);
      add("install/dlc/" + relative, "install/data/dlc/" + relative);
    }
  }
  for (int mod = 0; mod < 4; ++mod) {
    for (int i = 0; i < 15; ++i) {
      const std::string relative = "mod" + std::to_string(mod) + "/text/" + std::to_string(i) + ".json";
      add("install/mods/" + relative, "install/data/mods/" + relative);
    }
  }
  for (const char* guest : {"0123456789ABCDEF", "0A1B2C3D"}) {
    for (int i = 0; i < 40; ++i) {
      const std::string relative = std::string(guest) + "/slot" + std::to_string(i % 4) + "/save" + std::to_string(i);
      add("Documents/quenmark/" + relative, "install/data/user/" + relative);
    }
  }
  for (int i = 0; i < 10; ++i) {
    add("Documents/quenmark/achievements/a" + std::to_string(i), "install/data/user/achievements/a" + std::to_string(i));
  }
  WriteFile(machine / "Documents/quenmark/notes.txt", "not guest data");
  for (int i = 0; i < 20; ++i) {
    const std::string relative = "dict/" + std::to_string(i) + ".json";
    add("install/defaults/mods/pt-br/" + relative, "install/data/mods/pt-br/" + relative);
  }
  for (const char* folder : {"home", "local"}) std::filesystem::create_directories(machine / folder);
  return files;
}

struct FileState {
  std::string fingerprint;
  std::uintmax_t size = 0;
  long long modified = 0;
  std::uintmax_t inode = 0;
  bool operator==(const FileState&) const = default;
};

FileState StateOf(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return {FingerprintFile(path), static_cast<std::uintmax_t>(info.st_size),
          static_cast<long long>(info.st_mtim.tv_sec) * 1000000000LL + info.st_mtim.tv_nsec,
          static_cast<std::uintmax_t>(info.st_ino)};
}

// Every regular file below `folder`, relative to it, with its state.
std::map<std::string, FileState> FilesBelow(const std::filesystem::path& folder) {
  std::map<std::string, FileState> files;
  if (!std::filesystem::exists(folder)) return files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) files[entry.path().lexically_relative(folder).string()] = StateOf(entry.path());
  }
  return files;
}

std::map<std::string, FileState> Sources(const std::filesystem::path& machine) {
  std::map<std::string, FileState> sources;
  for (const char* folder : {"Documents", "install"}) {
    for (auto& [relative, state] : FilesBelow(machine / folder)) {
      if (relative.rfind("data/", 0) == 0) continue;  // the data folder inside the installation
      sources[std::string(folder) + "/" + relative] = state;
    }
  }
  return sources;
}

// The migration is complete, once: every file in place with its source's fingerprint, nothing
// else in the data folder but its lock and journal, every source recorded once.
void ExpectComplete(const std::filesystem::path& machine, const std::vector<Placement>& layout) {
  const std::filesystem::path data = machine / "install/data";
  std::set<std::string> expected = {".quenmark.lock", std::string(kMigrationFolderName) + "/state.json"};
  for (const Placement& file : layout) {
    const std::string relative = std::filesystem::path(file.destination).lexically_relative("install/data").string();
    expected.insert(relative);
    ASSERT_TRUE(std::filesystem::is_regular_file(machine / file.destination)) << file.destination;
    EXPECT_EQ(FingerprintFile(machine / file.destination), FingerprintFile(machine / file.source)) << file.destination;
  }
  std::set<std::string> present;
  for (const auto& [relative, state] : FilesBelow(data)) present.insert(relative);
  EXPECT_EQ(present, expected);

  const nlohmann::json journal = ReadMigrationJournal(data / kMigrationFolderName, data);
  EXPECT_FALSE(journal.contains("transaction"));
  const std::vector<std::string> completed = journal["completed"].get<std::vector<std::string>>();
  EXPECT_EQ(completed.size(), 6u);  // configuration, guest, logs, dlc, mods, translation mod
  EXPECT_EQ(std::set<std::string>(completed.begin(), completed.end()).size(), completed.size());
}

std::string Phase(const std::string& after) {
  if (after == "start" || after == "configured") return "before the first stage";
  if (after == "inventoried" || after == "staged") return "staging";
  if (after == "publishing" || after == "published") return "publishing";
  if (after == "verified") return "before commit";
  return "after commit";
}

TEST(MigrationFaultInjection, EveryKillPointIsCompletedByTheNextStart) {
  TestFolder folder;

  // An uninterrupted start gives the number of steps and the result every start must reach.
  const std::filesystem::path reference = folder / "reference";
  const std::vector<Placement> layout = BuildLayout(reference);
  ASSERT_GE(layout.size(), 300u);
  const ChildRun full = RunChild(reference, 0);
  ASSERT_EQ(full.exit_code, 0) << full.err;
  long total = 0;
  const std::size_t summary_at = full.out.rfind("steps ");
  ASSERT_NE(summary_at, std::string::npos) << full.out;
  ASSERT_EQ(std::sscanf(full.out.c_str() + summary_at, "steps %ld", &total), 1) << full.out;
  ExpectComplete(reference, layout);
  std::filesystem::remove_all(reference);

  // Kill points spread evenly over the whole run, and aimed at the few steps around each
  // commit: the report of the verification, the flushes of the new journal, the commit report.
  constexpr int kSpread = 24;
  std::set<long> points;
  for (int i = 0; i < kSpread; ++i) points.insert(1 + static_cast<long>(i) * (total - 1) / (kSpread - 1));
  std::istringstream trace(full.out);
  for (std::string line; std::getline(trace, line);) {
    long step = 0;
    char what[64] = {};
    if (std::sscanf(line.c_str(), "trace %ld %63[^\n]", &step, what) != 2) continue;
    if (std::string(what) == "verified") points.insert({step, step + 1, step + 2});
    if (std::string(what) == "committed") points.insert(step);
  }

  std::set<long> covered;
  std::map<std::string, int> phases;
  int point = 0;
  for (const long step : points) {
    ++point;
    SCOPED_TRACE("kill at step " + std::to_string(step) + " of " + std::to_string(total));
    const std::filesystem::path machine = folder / ("point-" + std::to_string(point));
    BuildLayout(machine);
    const std::map<std::string, FileState> sources = Sources(machine);

    const ChildRun killed = RunChild(machine, step);
    ASSERT_TRUE(killed.killed) << killed.out << killed.err;
    const std::string marker = "killed at step " + std::to_string(step) + " after ";
    ASSERT_EQ(killed.err.rfind(marker, 0), 0u) << killed.err;
    std::string after = killed.err.substr(marker.size());
    after.erase(after.find_last_not_of('\n') + 1);
    ++phases[Phase(after)];
    covered.insert(step);
    const std::map<std::string, FileState> published = FilesBelow(machine / "install/data");

    const ChildRun resumed = RunChild(machine, 0);
    ASSERT_EQ(resumed.exit_code, 0) << resumed.err;
    ExpectComplete(machine, layout);
    EXPECT_EQ(Sources(machine), sources);
    // What the killed start had published stayed as it was: nothing was copied twice.
    const std::map<std::string, FileState> now = FilesBelow(machine / "install/data");
    for (const auto& [relative, state] : published) {
      if (relative.rfind(kMigrationFolderName, 0) == 0 || relative == ".quenmark.lock") continue;
      ASSERT_TRUE(now.count(relative)) << relative;
      EXPECT_EQ(now.at(relative), state) << relative;
    }

    const ChildRun again = RunChild(machine, 0);
    ASSERT_EQ(again.exit_code, 0) << again.err;
    EXPECT_NE(again.out.find(" commits 0"), std::string::npos) << again.out;  // imports nothing
    std::filesystem::remove_all(machine);
  }

  EXPECT_GE(covered.size(), 20u);
  for (const char* phase : {"staging", "publishing", "before commit", "after commit"}) {
    EXPECT_GT(phases[phase], 0) << phase;
  }
  std::string summary;
  for (const auto& [phase, count] : phases) summary += " " + phase + ": " + std::to_string(count) + ";";
  std::printf("[ kill points ] %zu of %ld steps covered;%s\n", covered.size(), total, summary.c_str());
  RecordProperty("kill_points", static_cast<int>(covered.size()));
}

}  // namespace
}  // namespace quenmark::data
