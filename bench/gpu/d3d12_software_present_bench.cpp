// Presents of a 1280x720 swap chain into an SDL window on a private X server,
// through the software Direct3D 12 device as the system library the session
// tests load (it keeps counts, not frames): Present and the queue's run of it,
// against what a present would add by copying its back buffer into a newly
// allocated buffer of the same size.
//
// Run by hand: build/bench/bin/gpu_d3d12_software_present_bench
// Measured figures are in the closing note at the end of this file.

#include <SDL.h>
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "../../tests/standins/vantorruntime/xvfb_display.h"
#include "d3d12/d3d12.h"
#include "d3d12/dxgi.h"
#include "d3d12/software.h"

namespace {

constexpr UINT kWidth = 1280, kHeight = 720;

template <typename T>
void Release(T*& object) {
  if (object != nullptr) object->Release();
  object = nullptr;
}

struct Fixture {
  vantor::test::XvfbDisplay display{"1600x1200x24"};
  SDL_Window* window = nullptr;
  ID3D12Device* device = nullptr;
  ID3D12CommandQueue* queue = nullptr;
  IDXGIFactory4* factory = nullptr;
  IDXGISwapChain3* swap_chain = nullptr;
  std::string error;

  Fixture() {
    if (!display.ok() || SDL_Init(SDL_INIT_VIDEO) != 0) {
      error = "no X server";
      return;
    }
    window = SDL_CreateWindow("bench", 0, 0, kWidth, kHeight, SDL_WINDOW_SHOWN);
    const D3D12_COMMAND_QUEUE_DESC queue_desc{D3D12_COMMAND_LIST_TYPE_DIRECT, 0, 0, 0};
    DXGI_SWAP_CHAIN_DESC1 desc{};
    desc.Width = kWidth;
    desc.Height = kHeight;
    desc.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
    desc.SampleDesc = {1, 0};
    desc.BufferCount = 2;
    desc.SwapEffect = DXGI_SWAP_EFFECT_FLIP_DISCARD;
    // The swap chain takes the program's window by its SDL window ID.
    const auto handle = reinterpret_cast<HWND>(static_cast<std::uintptr_t>(SDL_GetWindowID(window)));
    if (window == nullptr) {
      error = SDL_GetError();
    } else if (D3D12CreateDevice(nullptr, D3D_FEATURE_LEVEL_11_0, IID_PPV_ARGS(&device)) != S_OK ||
               device->CreateCommandQueue(&queue_desc, IID_PPV_ARGS(&queue)) != S_OK ||
               CreateDXGIFactory2(0, IID_PPV_ARGS(&factory)) != S_OK) {
      error = "no device";
    } else if (const HRESULT made =
                   factory->CreateSwapChainForHwnd(queue, handle, &desc, nullptr, nullptr, &swap_chain);
               made != S_OK) {
      error = "no swap chain: " + std::to_string(static_cast<std::uint32_t>(made));
    }
  }
  ~Fixture() {
    d3d12::software::WaitQueuesIdle();
    Release(swap_chain);
    Release(factory);
    Release(queue);
    Release(device);
    if (window != nullptr) SDL_DestroyWindow(window);
    SDL_Quit();
  }
};

// One X server and window for the process: the device keeps one connection
// to the server of the program's windows, as a program has one.
Fixture& Shared() {
  static Fixture fixture;
  return fixture;
}

void DevicePresents(benchmark::State& bench) {
  Fixture& fixture = Shared();
  if (!fixture.error.empty()) {
    bench.SkipWithError(fixture.error.c_str());
    return;
  }
  for (auto _ : bench) {
    if (fixture.swap_chain->Present(0, 0) != S_OK) {
      bench.SkipWithError("the present was refused");
      return;
    }
    d3d12::software::WaitQueuesIdle();
  }
  bench.counters["presents"] = benchmark::Counter(static_cast<double>(bench.iterations()), benchmark::Counter::kIsRate);
}

// A back buffer's bytes copied into a buffer allocated for each present.
void CopyIntoNewBuffer(benchmark::State& bench) {
  const std::vector<std::uint8_t> back(std::size_t{kWidth} * kHeight * 4, 0x40);
  for (auto _ : bench) {
    std::vector<std::uint8_t> copy(back.begin(), back.end());
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
}

BENCHMARK(DevicePresents)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();
BENCHMARK(CopyIntoNewBuffer)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

// Closing note. Measured on the development machine (bench preset, under
// Xvfb, load average 25 to 28 from other builds), wall time per present,
// interleaved runs against the library as it was while each present copied
// its back buffer into a new 3.6 MB buffer:
//   DevicePresents, written from the back buffer   3.7 to 4.5 ms (5 runs)
//   DevicePresents, through a new copy each time   4.2 to 5.4 ms (5 runs)
//   CopyIntoNewBuffer                               0.12 ms
// The X server's image transfer is most of a present either way.
