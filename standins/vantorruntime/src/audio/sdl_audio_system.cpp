/*
 * Mixes submitted 5.1 frames down to stereo and plays them through an SDL audio device.
 * SubmitFrame converts a frame on the caller's thread and appends it to a bounded queue; SDL's
 * audio thread drains that queue through Callback, with mutex_ guarding what both touch. Setup has
 * to run before sound can come out, and without a device frames are accepted and dropped. Create
 * builds the output and runs Setup.
 */
#include <SDL2/SDL.h>

#include <algorithm>
#include <array>
#include <deque>
#include <mutex>
#include <vector>

#include "vantor/audio/audio_system.h"
#include "vantor/logging.h"

namespace vantor::audio::sdl {
namespace {

// Frames kept ahead of the device at most (about 43 ms at 48 kHz); older ones
// are dropped so latency cannot grow without bound.
constexpr size_t kMaxQueuedFrames = 8;

class SdlOutput final : public AudioSystem {
 public:
  // The dispatcher would call the guest's audio client callbacks; this output
  // only mixes and queues frames, so it is not kept.
  explicit SdlOutput(runtime::FunctionDispatcher* /*dispatcher*/) {}
  // SDL holds a raw pointer to this object for its callback, so the device has to be closed before
  // the members go away.
  ~SdlOutput() override { Shutdown(); }

  uint32_t Setup() override {
    std::lock_guard lock(setup_mutex_);
    // Runs once per object: set_up_ is never reset, so a repeated call returns 0 without opening
    // anything, even after a failure or a Shutdown.
    if (set_up_) return 0;
    set_up_ = true;
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");  // signals keep their default meaning
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
      if (auto* log = GetLoggerRaw(RegisterLogCategory("apu"))) {
        log->warn("No audio output ({}); sound is silent", SDL_GetError());
      }
      return 0;
    }
    audio_started_ = true;
    SDL_AudioSpec want{};
    want.freq = 48000;
    want.format = AUDIO_F32SYS;
    want.channels = 2;
    want.samples = kFrameSamples;
    want.callback = &SdlOutput::Callback;
    want.userdata = this;
    SDL_AudioSpec have{};
    // With no allowed changes, SDL converts to the hardware's format itself, so Callback can rely
    // on stereo 48 kHz floats.
    device_ = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
    if (device_ == 0) {
      if (auto* log = GetLoggerRaw(RegisterLogCategory("apu"))) {
        log->warn("No audio device ({}); sound is silent", SDL_GetError());
      }
      return 0;
    }
    // SDL opens devices paused; without this call Callback would not run.
    SDL_PauseAudioDevice(device_, 0);
    return 0;
  }

  void Shutdown() override {
    std::lock_guard lock(setup_mutex_);
    // The device goes first, then the subsystem it belongs to. Closing waits for a running
    // Callback, which takes mutex_, so this method holds only setup_mutex_ to avoid a deadlock.
    if (device_) {
      SDL_CloseAudioDevice(device_);
      device_ = 0;
    }
    if (audio_started_) {
      SDL_QuitSubSystem(SDL_INIT_AUDIO);
      audio_started_ = false;
    }
  }

  bool RegisterClient(uint32_t callback, uint32_t callback_arg, size_t* out_index) override {
    std::lock_guard lock(mutex_);
    // The lowest free slot is reused; when all are taken the result is false and out_index stays
    // untouched.
    for (size_t i = 0; i < clients_.size(); ++i) {
      if (!clients_[i].in_use) {
        clients_[i] = {true, callback, callback_arg};
        if (out_index) *out_index = i;
        return true;
      }
    }
    return false;
  }

  void UnregisterClient(size_t index) override {
    std::lock_guard lock(mutex_);
    if (index < clients_.size()) clients_[index] = {};
  }

  void SubmitFrame(size_t index, const float* samples) override {
    if (!samples) return;
    std::array<float, kFrameSamples * 2> stereo{};
    // 5.1 (front left, front right, centre, LFE, surround left, surround right) to stereo.
    constexpr float kSide = 0.7071f;
    for (size_t s = 0; s < kFrameSamples; ++s) {
      const float* c = samples + s * kFrameChannels;
      // The LFE channel, c[3], is left out. Front 0.8 with centre 0.5 and a silent surround gives
      // 0.8 + 0.35 = 1.15, which is clamped to 1.0.
      stereo[s * 2] = std::clamp(c[0] + kSide * c[2] + kSide * c[4], -1.0f, 1.0f);
      stereo[s * 2 + 1] = std::clamp(c[1] + kSide * c[2] + kSide * c[5], -1.0f, 1.0f);
    }
    std::lock_guard lock(mutex_);
    if (index >= clients_.size() || !clients_[index].in_use) return;
    queue_.push_back(stereo);
    while (queue_.size() > kMaxQueuedFrames) queue_.pop_front();
    if (!device_) queue_.clear();  // silent output: nothing would play them
  }

  size_t queued_frames() const override {
    std::lock_guard lock(mutex_);
    return queue_.size();
  }

  bool has_device() const override { return device_ != 0; }

 private:
  struct Client {
    bool in_use = false;
    uint32_t callback = 0;
    uint32_t callback_arg = 0;
  };

  static void Callback(void* userdata, Uint8* stream, int length) {
    auto* self = static_cast<SdlOutput*>(userdata);
    auto* out = reinterpret_cast<float*>(stream);
    size_t wanted = static_cast<size_t>(length) / sizeof(float);
    size_t written = 0;
    std::lock_guard lock(self->mutex_);
    while (written < wanted && !self->queue_.empty()) {
      auto& frame = self->queue_.front();
      // A request may end inside a frame, and offset_ remembers where. With 512-float frames, a
      // request for 300 leaves offset_ at 300; the next takes the remaining 212 and then 88 from
      // the following frame.
      size_t n = std::min(wanted - written, frame.size() - self->offset_);
      std::copy_n(frame.begin() + self->offset_, n, out + written);
      written += n;
      self->offset_ += n;
      if (self->offset_ == frame.size()) {
        self->queue_.pop_front();
        self->offset_ = 0;
      }
    }
    // SDL does not clear the buffer, so whatever the queue could not fill must become silence.
    std::fill(out + written, out + wanted, 0.0f);
  }

  std::mutex setup_mutex_;
  bool set_up_ = false;
  bool audio_started_ = false;
  SDL_AudioDeviceID device_ = 0;
  mutable std::mutex mutex_;
  std::array<Client, kMaxClients> clients_{};
  std::deque<std::array<float, kFrameSamples * 2>> queue_;
  size_t offset_ = 0;
};

}  // namespace

std::unique_ptr<AudioSystem> SDLAudioSystem::Create(runtime::FunctionDispatcher* dispatcher) {
  auto system = std::make_unique<SdlOutput>(dispatcher);
  system->Setup();
  return system;
}

}  // namespace vantor::audio::sdl
