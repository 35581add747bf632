/*
 * Replays a run's draws on a private surface and examines the pixels that come back.
 * RunStartIsolated copies the requests, has the dispatcher run DrawIsolated, then compares
 * digests, scans the image and builds the summary. DrawIsolated must keep its order of ensure,
 * clear, draw and read, and it stops at the first failure; the texts gathered up to then stay in
 * EngineTexts and still reach the summary. The result is ok only when the engine work, image
 * shape, digests, hash and file write all succeed.
 */
#include "gpu/diagnostics/start_isolated.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "digest/sha256.h"
#include "gpu/diagnostics/frame_files.h"
#include "gpu/diagnostics/start_request.h"
#include "gpu/host/dispatcher.h"
#include "gpu/host/engine.h"
#include "gpu/host/engine_init.h"
#include "gpu/host/json_text.h"
#include "gpu/settings/live_settings.h"

namespace gpu {
namespace {

// Must equal the size of StartIsolated::draw_fences, because the last fence is taken at kRunLength
// - 1.
constexpr std::size_t kRunLength = 5;

// Engine texts go in as they stand when they are one JSON value.
std::string JsonOrNull(const std::string& text) { return host::JsonValueOrString(text); }

struct EngineTexts {
  std::string ensure, clear, read;
  std::vector<std::string> draws;
  std::vector<std::uint8_t> bytes;
  std::uint32_t width = 0, height = 0;
};

// The text of the failing step becomes the result text. The caller must have sized out.draws to
// the number of copies and must not pass more copies than draw_fences has entries, since both are
// written by index.
bool DrawIsolated(Engine& engine, std::string& text, const std::vector<DrawRequest>& copies, StartIsolated& result,
                  EngineTexts& out) {
  SurfaceDescription target;
  target.key = kStartIsolatedKey;
  target.width = kStartIsolatedWidth;
  target.height = kStartIsolatedHeight;
  target.samples = 1;
  if (!engine.EnsureSurface(target, out.ensure)) {
    text = out.ensure;
    return false;
  }
  ClearRequest clear;
  clear.color_keys = {kStartIsolatedKey, 0, 0, 0};
  clear.clear_color = 1;
  // Opaque black reads back as the bytes 0, 0, 0, 255. The pixel scan in RunStartIsolated and the
  // "clear" member of the summary repeat these values, so all three must change together.
  clear.color = {0.0f, 0.0f, 0.0f, 1.0f};
  clear.depth = 1.0f;
  clear.stencil = 0;
  clear.rect = {0, 0, static_cast<std::int32_t>(kStartIsolatedWidth), static_cast<std::int32_t>(kStartIsolatedHeight)};
  if (!engine.Clear(clear, result.clear_fence, out.clear)) {
    text = out.clear;
    return false;
  }
  for (std::size_t i = 0; i < copies.size(); ++i) {
    if (!engine.Draw(copies[i], result.draw_fences[i], out.draws[i])) {
      text = out.draws[i];
      return false;
    }
  }
  // The read is tied to the fence of the fifth draw, the last one posted, so the image is that of
  // the whole run.
  if (!engine.ReadSurface(kStartIsolatedKey, result.draw_fences[kRunLength - 1], out.bytes, out.width, out.height,
                          out.read)) {
    text = out.read;
    return false;
  }
  text = "{\"completed\":true}";
  return true;
}

std::uint64_t ReadFence(const std::string& text) {
  static constexpr std::string_view kKey = "\"read_fence\":";
  // The key is 13 characters long, so a text of 12 or fewer cannot contain it.
  if (text.size() <= 12) return 0;
  const std::size_t at = text.find(kKey);
  if (at == std::string::npos) return 0;
  // Parsing stops at the first non-digit: "read_fence":17, gives 17. If no number follows the
  // colon the result is 0, the same as for a missing key.
  return std::strtoull(text.c_str() + at + kKey.size(), nullptr, 10);
}

std::string WriteImage(const std::vector<std::uint8_t>& bytes, std::uint32_t width, std::uint32_t height) {
  const std::string name = fmt::format("start-isolated-{}x{}.rgba", width, height);
  return WriteFrameFile(name, bytes.data(), bytes.size()) == FrameWrite::kWritten ? name : std::string();
}

}  // namespace

std::uint32_t ScaledSide(float scale, std::uint32_t side) {
  if (scale == 1.0f) return side;
  // A scale of 1.5 turns 720 into 1080. Halves round away from zero.
  return static_cast<std::uint32_t>(std::lround(static_cast<double>(scale) * side));
}

StartIsolatedEnvironment CurrentStartIsolatedEnvironment(void (*invalidate_constants)()) {
  const LiveSettings settings = AppliedSettings();
  StartIsolatedEnvironment environment;
  environment.dispatcher = host::ActiveDispatcher();
  environment.scale_x = settings.resolution_scale_x;
  environment.scale_y = settings.resolution_scale_y;
  environment.invalidate_constants = invalidate_constants;
  return environment;
}

// A member without a request ends the call early with a "null" summary. In other cases the summary
// is built even if the engine work failed, so the failure can be examined. Copies and run members
// stay paired by index throughout.
StartIsolated RunStartIsolated(const std::vector<StartDraw>& run, const StartIsolatedEnvironment& environment) {
  StartIsolated result;
  std::vector<DrawRequest> copies;
  for (const StartDraw& member : run) {
    if (member.request == nullptr) {
      result.failure = "request-not-retained";
      result.summary = "null";
      return result;
    }
    copies.push_back(member.request->Copy());
    // Only the copy is redirected; the retained request keeps its own key, reported below as
    // target_normal.
    copies.back().color_surface_key = kStartIsolatedKey;
  }

  EngineTexts texts;
  // One slot per copy must exist before DrawIsolated writes by index; a draw that was not reached
  // keeps an empty text.
  texts.draws.resize(copies.size());
  std::string dispatcher_text;
  bool engine_ok = false;
  // With no dispatcher or a run of another length, nothing is drawn and engine_ok stays false,
  // which is reported as "engine-operation".
  if (environment.dispatcher != nullptr && copies.size() == kRunLength) {
    // The callback fills locals captured by reference, and they are read right after this call, so
    // it relies on Run returning only once the callback has finished.
    engine_ok = environment.dispatcher->Run(
        [&](Engine& engine, std::string& text) { return DrawIsolated(engine, text, copies, result, texts); },
        dispatcher_text);
  }
  // Called even when the engine work failed, because a failure can come after some of the copies
  // were already drawn.
  if (environment.invalidate_constants != nullptr) environment.invalidate_constants();

  bool same = true;
  std::string draws;
  for (std::size_t j = 0; j < copies.size(); ++j) {
    const std::string digest = StartRequestDigest(copies[j]);
    // An empty digest counts as a mismatch, so two missing digests do not pass as equal.
    same = same && !digest.empty() && digest == run[j].request_sha256;
    // The loop also covers runs that were too long to be drawn, so the fence index is bounded and
    // extra entries print 0.
    draws += fmt::format(
        "{}{{\"own_draw\":{},\"request_sha256_normal\":\"{}\",\"request_sha256_isolated\":\"{}\",\"equal\":{},"
        "\"target_normal\":{},\"target_isolated\":{},\"fence_normal\":{},\"fence_isolated\":{},\"engine\":{}}}",
        j == 0 ? "" : ",", run[j].own_draw, run[j].request_sha256, digest, same, run[j].request->color_surface_key,
        copies[j].color_surface_key, run[j].fence, j < kRunLength ? result.draw_fences[j] : 0,
        JsonOrNull(texts.draws[j]));
  }

  result.width = ScaledSide(environment.scale_x, kStartIsolatedWidth);
  result.height = ScaledSide(environment.scale_y, kStartIsolatedHeight);
  const std::vector<std::uint8_t>& bytes = texts.bytes;
  // The minimums start at the largest value so that the first changed pixel replaces them. The
  // maximums are exclusive: a single pixel at (10, 20) gives the box 10, 20, 11, 21.
  std::uint32_t min_x = UINT32_MAX, min_y = UINT32_MAX, max_x = 0, max_y = 0;
  // The scan below indexes the buffer without further checks, so it runs only when the byte count
  // is exact: 1280 x 720 x 4 = 3686400 at scale 1.
  if (!engine_ok) {
    result.failure = "engine-operation";
  } else if (texts.width != result.width || texts.height != result.height ||
             bytes.size() != std::size_t{result.width} * result.height * 4) {
    result.failure = "readback-shape";
  } else {
    for (std::uint32_t y = 0; y < result.height; ++y) {
      for (std::uint32_t x = 0; x < result.width; ++x) {
        const std::uint8_t* p = bytes.data() + (std::size_t{y} * result.width + x) * 4;
        // A pixel equal to the clear color counts as untouched, even if a draw wrote opaque black
        // there.
        if (p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 255) continue;
        ++result.nonclear_pixels;
        min_x = std::min(min_x, x);
        min_y = std::min(min_y, y);
        max_x = std::max(max_x, x + 1);
        max_y = std::max(max_y, y + 1);
      }
    }
    result.rgba_sha256 = Sha256Hex(bytes.data(), bytes.size());
    result.rgba_file = WriteImage(bytes, result.width, result.height);
    result.ok = same && !result.rgba_sha256.empty() && !result.rgba_file.empty();
    if (!result.ok) result.failure = same ? "rgba-not-written" : "request-identity-differs";
  }
  // With no changed pixel the minimums still hold UINT32_MAX, so bbox is left at zeros.
  if (result.nonclear_pixels != 0) result.bbox = {min_x, min_y, max_x, max_y};
  result.read_fence = ReadFence(texts.read);

  result.summary = fmt::format(
      "\"ok\":{},\"failure\":\"{}\",\"target\":{{\"key\":{},\"size\":[{},{}],\"format\":\"R8G8B8A8_UNORM\","
      "\"samples\":1,\"clear\":[0,0,0,255]}},\"same_requests_same_draw_indexed\":{},\"ensure\":{},\"clear\":{},"
      "\"clear_fence\":{},\"draws\":[{}],\"read\":{},\"read_after_fence\":{},\"rgba\":{{\"file\":\"{}\","
      "\"bytes\":{},\"sha256\":\"{}\",\"nonclear_pixels\":{},\"bbox\":[{}]}},\"dispatcher\":{}",
      result.ok, result.failure, kStartIsolatedKey, result.width, result.height, same, JsonOrNull(texts.ensure),
      JsonOrNull(texts.clear), result.clear_fence, draws, JsonOrNull(texts.read), result.draw_fences[kRunLength - 1],
      result.rgba_file, bytes.size(), result.rgba_sha256, result.nonclear_pixels, fmt::join(result.bbox, ","),
      JsonOrNull(dispatcher_text));
  return result;
}

}  // namespace gpu
