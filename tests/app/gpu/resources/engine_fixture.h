/*
 * Extends the device fixture: SetUp installs the recording backends, initializes a dispatcher and
 * publishes it under the registration lock, and TearDown withdraws it before the device goes.
 * Tests script answers and read recorded calls through script_.
 */
#pragma once
// A title device with a published dispatcher over recording backends.

#include "../d3d/device_fixture.h"
#include "../support/recording_backend.h"
#include "gpu/host/dispatcher.h"
#include "gpu/host/engine_init.h"

namespace gpu::testing {

class EngineFixture : public DeviceFixture {
 protected:
  void SetUp() override {
    DeviceFixture::SetUp();
    script_ = InstallRecordingBackends();
    auto dispatcher = std::make_unique<Dispatcher>(true, false);
    RenderMode mode;
    mode.api = 1;
    std::string report;
    ASSERT_TRUE(dispatcher->Initialize(report, mode)) << report;
    std::lock_guard lock(host::RegistrationLock());
    host::PublishDispatcher(std::move(dispatcher));
  }
  void TearDown() override {
    Unpublish();
    DeviceFixture::TearDown();
  }
  // Does nothing without an active dispatcher, so a test may call it early and TearDown can repeat
  // it.
  static void Unpublish() {
    if (Dispatcher* dispatcher = host::ActiveDispatcher()) {
      std::string report;
      dispatcher->Shutdown(report);
      std::lock_guard lock(host::RegistrationLock());
      host::PublishDispatcher(nullptr);
    }
  }
  static void Drain() {
    std::string report;
    host::ActiveDispatcher()->Drain(report);
  }
  std::shared_ptr<BackendScript> script_;
};

}  // namespace gpu::testing
