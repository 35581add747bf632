/*
 * Sets up process-wide state for a test and takes it down again through destructors, so a test
 * that returns early still cleans up. The engine fixture installs its backends, initializes a
 * dispatcher over them and publishes it; the test then sets the image to be read back and runs the
 * code under test. The folder and variable guards work independently of the engine.
 */
#pragma once
// An engine published over recording backends for the diagnostics' readbacks,
// and a scratch folder removed at the end of the test.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "gpu/host/dispatcher.h"
#include "gpu/host/engine_init.h"
#include "recording_backend.h"

namespace gpu::testing {

class PublishedEngine {
 public:
  PublishedEngine() {
    script = InstallRecordingBackends();
    auto dispatcher = std::make_unique<Dispatcher>(true, false);
    RenderMode mode;
    mode.api = 1;
    std::string report;
    // A failed initialization is recorded with its report but does not stop the constructor; the
    // dispatcher is still published.
    EXPECT_TRUE(dispatcher->Initialize(report, mode)) << report;
    std::lock_guard lock(host::RegistrationLock());
    host::PublishDispatcher(std::move(dispatcher));
  }
  ~PublishedEngine() {
    // Acts on whichever dispatcher is active, and does nothing when none is. Shutdown comes before
    // the lock and before the null is published.
    if (Dispatcher* dispatcher = host::ActiveDispatcher()) {
      std::string report;
      dispatcher->Shutdown(report);
      std::lock_guard lock(host::RegistrationLock());
      host::PublishDispatcher(nullptr);
    }
  }
  PublishedEngine(const PublishedEngine&) = delete;
  PublishedEngine& operator=(const PublishedEngine&) = delete;

  // The image every ReadTexture answers.
  void Image(std::vector<std::uint8_t> bytes, std::uint32_t width, std::uint32_t height) {
    // The script's mutex covers the three fields together, so a reader holding it can't see new
    // bytes with an old size.
    std::lock_guard lock(script->mutex);
    script->read_back = std::move(bytes);
    script->read_width = width;
    script->read_height = height;
  }
  std::shared_ptr<BackendScript> script;
};

struct ScratchFolder {
  ScratchFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quenmark-diag-XXXXXX").string();
    // mkdtemp writes the chosen name into `pattern` itself; on failure the path stays empty, and
    // the destructor then removes nothing.
    path = ::mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
  }
  ~ScratchFolder() {
    std::error_code ignored;
    if (!path.empty()) std::filesystem::remove_all(path, ignored);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  std::filesystem::path path;
};

// Sets an environment variable for the scope; restores the old value after.
class ScopedVariable {
 public:
  // Only the pointer is kept, so `name` must outlive this object; a string literal does.
  ScopedVariable(const char* name, const std::string& value) : name_(name) {
    // The old value is copied before setenv can invalidate it, and had_ tells an empty value from
    // an unset one.
    if (const char* old = std::getenv(name)) old_ = old, had_ = true;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedVariable() {
    if (had_) {
      ::setenv(name_, old_.c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  const char* name_;
  std::string old_;
  bool had_ = false;
};

// A file that can't be opened gives an empty vector, the same as an empty file.
inline std::vector<std::uint8_t> FileBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace gpu::testing
