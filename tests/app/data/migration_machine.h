#pragma once
// A machine in a scratch folder for the data-folder preparation: an installation folder
// (whose "data" is the default data folder), a Documents folder, a home and local
// application data, with the Windows rules.

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "data/bootstrap.h"
#include "data/journal.h"
#include "test_folder.h"

namespace quenmark::data::testing {

class Machine {
 public:
  Machine() {
    for (const std::filesystem::path& folder : {install, documents, home, local, work}) {
      std::filesystem::create_directories(folder);
    }
    environment.platform = Platform::Windows;
    environment.install_dir = install;
    environment.working_dir = work;
    environment.home_dir = home;
    environment.local_app_data = local;
    options.documents_folder = [this](std::filesystem::path& folder) { folder = documents; };
    options.observer = [this](const std::string& stage, const std::filesystem::path& path) {
      stages.push_back(stage);
      if (fault) fault(stage, path);
    };
  }

  BootstrapResult Start(const SessionOverrides& overrides = {}) {
    stages.clear();
    Prepared paths = ResolvePaths(environment, overrides);
    if (!paths.paths) return BootstrapResult{std::nullopt, paths.error};
    return Bootstrap(*paths.paths, environment, overrides, options);
  }
  // A start that must succeed; its lease is released at once.
  Lease StartOk(const SessionOverrides& overrides = {}) {
    BootstrapResult result = Start(overrides);
    EXPECT_TRUE(result.lease) << result.error;
    return result.lease.value_or(Lease{});
  }
  // The error text after "Data preparation failed for <data folder>: ".
  std::string FailureOfStart(const SessionOverrides& overrides = {},
                             const std::filesystem::path& data_root = {}) {
    BootstrapResult result = Start(overrides);
    EXPECT_FALSE(result.lease);
    const std::string prefix =
        "Data preparation failed for " + (data_root.empty() ? data() : data_root).string() + ": ";
    if (result.error.rfind(prefix, 0) != 0) return "unexpected: " + result.error;
    return result.error.substr(prefix.size());
  }

  std::filesystem::path data() const { return install / "data"; }
  nlohmann::json Journal(const std::filesystem::path& data_root = {}) const {
    const std::filesystem::path root = data_root.empty() ? data() : data_root;
    return ReadMigrationJournal(root / kMigrationFolderName, root);
  }
  int Count(const std::string& stage) const {
    return static_cast<int>(std::count(stages.begin(), stages.end(), stage));
  }

  TestFolder folder;
  std::filesystem::path install = folder / "install";
  std::filesystem::path documents = folder / "Documents";
  std::filesystem::path home = folder / "home";
  std::filesystem::path local = folder / "local";
  std::filesystem::path work = folder / "work";
  Environment environment;
  BootstrapOptions options;
  std::vector<std::string> stages;
  std::function<void(const std::string&, const std::filesystem::path&)> fault;
};

}  // namespace quenmark::data::testing
