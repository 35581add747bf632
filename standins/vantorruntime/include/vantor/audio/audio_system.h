// Audio output: the title's audio clients submit frames of 256 samples on six
// channels (5.1); the output mixes them to stereo.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace vantor::runtime {
class FunctionDispatcher;
}

namespace vantor::audio {

inline constexpr size_t kFrameSamples = 256;
inline constexpr size_t kFrameChannels = 6;
inline constexpr size_t kMaxClients = 8;

class AudioSystem {
 public:
  virtual ~AudioSystem() = default;
  // 0 on success; a failure status otherwise.
  virtual uint32_t Setup() = 0;
  virtual void Shutdown() = 0;
  // A guest client: its callback (guest address) and argument. False when all
  // client slots are taken.
  virtual bool RegisterClient(uint32_t callback, uint32_t callback_arg, size_t* out_index) = 0;
  virtual void UnregisterClient(size_t index) = 0;
  // One frame, kFrameSamples x kFrameChannels host floats, channel-interleaved.
  virtual void SubmitFrame(size_t index, const float* samples) = 0;
  // Frames submitted and not yet played.
  virtual size_t queued_frames() const = 0;
  // True when sound reaches a device; false when the output is silent.
  virtual bool has_device() const = 0;
};

}  // namespace vantor::audio

namespace vantor::audio::sdl {

class SDLAudioSystem {
 public:
  // Opens SDL's default output (48 kHz stereo). Without a usable device the
  // system still works and plays nothing.
  static std::unique_ptr<AudioSystem> Create(runtime::FunctionDispatcher* dispatcher);
};

}  // namespace vantor::audio::sdl
