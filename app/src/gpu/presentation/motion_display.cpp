// The recorder's display record: the objects of the title's display list, the
// matrix probe around the display routine, the per-display statistics and the
// rows of "motion.csv"; and the bone copies made during a display.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "gpu/interpolation/tick/guest_memory.h"
#include "gpu/interpolation/tick/interpolation.h"
#include "gpu/interpolation/tick/tick.h"
#include "gpu/presentation/motion_state.h"
#include "vantor/thread.h"

namespace gpu::motion {
namespace {

using tick::GuestWordOrZero;

constexpr std::size_t kMaxObjectRecords = 32;
constexpr std::uint32_t kMaxListBytes = 0x80000;
constexpr std::uint32_t kCutWord = 0x82C0EB34;
constexpr std::uint32_t kBoneModelWord = 0x82C0EFA4;
constexpr std::uint32_t kBoneCallSite = 0x82580BF4;
constexpr std::uint64_t kFlushEvery = 60;
constexpr float kNearDistance = 3.0f;

struct ObjectRecord {
  std::uint32_t object = 0;
  std::uint32_t transform = 0;
  float v[6] = {};  // x, y, z, a, b, c
};

// Unreadable, infinite and NaN values all become 0, which keeps the distances and the rows of the
// file free of them.
float FloatOrZero(std::uint32_t address) {
  float value = 0.0f;
  return tick::ReadGuestFloat(address, value) && std::isfinite(value) ? value : 0.0f;
}

// The object addresses of the display list, empty for a zero, unaligned or
// oversized list.
std::vector<std::uint32_t> KeptObjects(std::uint32_t display) {
  std::vector<std::uint32_t> kept;
  if (display == 0) return kept;
  const std::uint32_t begin = GuestWordOrZero(display + 240);
  // The end word points past the last entry, so end is the address of the last 8-byte pair. If the
  // word is 0 the subtraction wraps to a huge address, which the size limit normally rejects.
  const std::uint32_t end = GuestWordOrZero(display + 228) - 8;
  if (begin == 0 || end < begin || end - begin > kMaxListBytes) return kept;
  // Begin 0x1000 and an end word of 0x1010 give end 0x1008 and 8 / 4 + 2 = 4 words, which is two
  // pairs.
  std::vector<std::uint32_t> words((end - begin) / 4 + 2);
  if (!tick::ReadGuestWords(begin, words.data(), static_cast<std::uint32_t>(words.size()))) return kept;
  // The first word of each pair is the object. Zero words and words whose low two bits are 01 are
  // passed over.
  for (std::size_t i = 0; i + 1 < words.size(); i += 2) {
    if (words[i] != 0 && (words[i] & 3) != 1) kept.push_back(words[i]);
  }
  return kept;
}

// Accepts an object whose flag bit, mesh bit and transform are all present, and fills the record
// only then.
bool Qualifies(std::uint32_t object, ObjectRecord& record) {
  std::uint32_t flags = 0;
  std::uint16_t half = 0;
  if (!tick::ReadGuest16(object + 4, half)) return false;
  // Guest memory is big-endian, so the low byte of the half at +4 is the byte at +5: 0x1204 gives
  // 0x04, which passes the next test.
  flags = half & 0xFF;  // the byte at +5
  if ((flags & 0x4) == 0) return false;
  const std::uint32_t model = GuestWordOrZero(object + 28);
  const std::uint32_t mesh = model != 0 ? GuestWordOrZero(model + 4) : 0;
  if (mesh == 0 || (GuestWordOrZero(mesh) & 0x80000000u) == 0) return false;
  const std::uint32_t transform = GuestWordOrZero(object + 20);
  if (transform == 0) return false;
  record.object = object;
  record.transform = transform;
  // The position is the matrix's fourth row at +48; the other three values are the start of its
  // first row.
  const std::uint32_t offsets[6] = {48, 52, 56, 0, 4, 8};
  for (int i = 0; i < 6; ++i) record.v[i] = FloatOrZero(transform + offsets[i]);
  return true;
}

// The seven leading columns shared by every row of one display, so rows of different kinds can be
// matched.
std::string Columns(std::uint64_t display, std::uint64_t us, const tick::TickState& state, std::uint32_t cut) {
  return fmt::format("{},{},{},{},{},{:.4f},{}", display, us, state.iteration, state.gate ? 1 : 0,
                     state.tick ? 1 : 0, state.alpha, cut);
}

// Row vector times the model's 4x4 matrix (translation in its fourth row);
// with bit 3 of the byte at +67 each basis row is first scaled by its fourth
// element.
void ToWorld(std::uint32_t matrix, const float (&local)[3], float (&world)[3]) {
  float m[16] = {};
  // An unreadable matrix leaves world as the caller set it.
  if (!tick::ReadGuestMatrix(matrix, m)) return;
  std::uint16_t half = 0;
  const bool scaled = tick::ReadGuest16(matrix + 66, half) && (half & 0x08) != 0;
  if (scaled) {
    for (int row = 0; row < 3; ++row) {
      for (int col = 0; col < 3; ++col) m[row * 4 + col] *= m[row * 4 + 3];
    }
  }
  for (int col = 0; col < 3; ++col) {
    // With identity basis rows and a fourth row of (10, 20, 30), the local point (1, 2, 3) becomes
    // (11, 22, 33).
    const float v = local[0] * m[col] + local[1] * m[4 + col] + local[2] * m[8 + col] + m[12 + col];
    world[col] = std::isfinite(v) ? v : 0.0f;
  }
}

}  // namespace

// Assigns a copied bone to the nearest object recorded for the current display, counts the result
// and keeps a sample for the file. It depends on the transforms that RecordDisplay fills before it
// runs the display routine.
void NoteBoneCopy(std::uint32_t index, std::uint32_t pose, std::uint64_t lr) {
  Counters& c = Totals();
  DisplayState& d = Display();
  c.copies.fetch_add(1);
  if (lr != kBoneCallSite) c.copies_other_call.fetch_add(1);
  // The owner is known only inside the bone hook on this thread; otherwise the model comes from
  // the title's own global.
  std::uint32_t model = tick::BoneCallOwner();
  if (model == 0) {
    const std::uint32_t holder = GuestWordOrZero(kBoneModelWord);
    model = holder != 0 ? GuestWordOrZero(holder + 228) : 0;
  }
  const std::uint32_t transform = model != 0 ? GuestWordOrZero(model + 20) : 0;
  if (transform == 0) return;
  const float mx = FloatOrZero(transform + 48), my = FloatOrZero(transform + 52), mz = FloatOrZero(transform + 56);
  const DisplayTransform* nearest = nullptr;
  float nearest_distance = 0.0f;
  for (const auto& t : d.transforms) {
    const float distance = t.object == model ? 0.0f : std::sqrt((t.x - mx) * (t.x - mx) + (t.y - my) * (t.y - my) +
                                                                (t.z - mz) * (t.z - mz));
    // With objects at distances 2.0, 2.5 and 3.5, the last is out of range and the first wins. On
    // a tie the later one in the list wins.
    if (!(distance <= kNearDistance)) continue;
    if (nearest == nullptr || distance <= nearest_distance) {
      nearest = &t;
      nearest_distance = distance;
    }
  }
  if (nearest == nullptr) {
    c.copies_far.fetch_add(1);
    return;
  }
  (nearest->object == model ? c.copies_moving : c.copies_near).fetch_add(1);
  // Every copy is counted above, but only indices 0, 6, 12 and so on become rows, and only while a
  // file is open.
  if (index % 6 != 0 || File() == nullptr) return;
  BoneRow row;
  row.object = nearest->object;
  row.model = model;
  row.index = index;
  for (int i = 0; i < 3; ++i) row.local[i] = FloatOrZero(pose + 48 + 4 * i);
  ToWorld(transform, row.local, row.world);
  row.distance = nearest_distance;
  d.bones.push_back(row);
}


// Runs the title's display routine through run, with a snapshot of its object list taken before
// and the totals and rows written after. The list and camera addresses are read from r3 and r4
// first, because the routine may change the registers.
void RecordDisplay(PPCContext& ctx, std::uint8_t* base, const tick::TickState& state,
                   const tick::InterpolationStats& s, PPCFunc* run) {
  Counters& totals = Totals();
  const std::uint64_t display = totals.displays.fetch_add(1) + 1;
  HashTextures(base, kDisplayIn);
  const std::uint32_t camera = ctx.r4.u32;
  const std::vector<std::uint32_t> kept = KeptObjects(ctx.r3.u32);
  DisplayState& d = Display();
  d.set.clear();
  // The set holds every kept object, while records holds at most 32 qualifying ones.
  d.set.insert(kept.begin(), kept.end());
  std::vector<ObjectRecord> records;
  for (std::uint32_t object : kept) {
    if (records.size() >= kMaxObjectRecords) break;
    ObjectRecord record;
    if (Qualifies(object, record)) records.push_back(record);
  }
  // The probe: every object one fixed amount higher during a display frame
  // without a logic step, so a recording shows whether it reaches the screen.
    std::vector<std::pair<std::uint32_t, float>> saved;
  const float probe = Probe();
  if (probe != 0.0f && state.gate && !state.tick) {
    for (const auto& record : records) {
      const std::uint32_t address = record.transform + 52;
      // Objects can share a transform. Without this test a height of 5 with a probe of 1 would go
      // to 6 and then 7, and putting back 5 and then 6 would leave it at 6.
      if (std::any_of(saved.begin(), saved.end(), [address](const auto& s) { return s.first == address; })) continue;
      float value = 0.0f;
      if (!tick::ReadGuestFloat(address, value) || !tick::WriteGuestFloat(address, value + probe)) continue;
      saved.emplace_back(address, value);
    }
  }
  d.listed = d.listed_outside = 0;
  d.transforms.clear();
  // These positions were read before the probe raised anything. They must be in place before run,
  // as NoteBoneCopy searches them during the routine.
  for (const auto& record : records) d.transforms.push_back({record.object, record.v[0], record.v[1], record.v[2]});
  d.bones.clear();
  // Stored before inside becomes true, so a thread that sees the flag set also sees the matching
  // thread id.
  d.thread.store(vantor::thread::current_thread_system_id());
  d.inside.store(true);
  run(ctx, base);
  d.inside.store(false);
  // Put back as soon as the routine returns, so the raised heights last only for this one call.
  for (const auto& [address, value] : saved) tick::WriteGuestFloat(address, value);
  HashTextures(base, kDisplayOut);
  ProbeView(kStageDisplayOut);

  // The totals are updated before the file is checked, so they grow even when nothing is being
  // recorded.
  totals.poses.fetch_add(s.bone_calls);
  totals.written.fetch_add(s.bones_interpolated);
  totals.cuts.fetch_add(s.bones_cut);
  totals.lost.fetch_add(s.bones_lost);
  totals.poses_other_thread.fetch_add(s.bone_calls_other_threads);
  if (s.wait_us != 0 || s.wait_timed_out) {
    Effects& e = EffectStats();
    std::lock_guard lock(e.mutex);
    if (s.wait_us != 0) {
      ++e.waits;
      e.wait_us_sum += s.wait_us;
      e.wait_us_max = std::max<std::uint64_t>(e.wait_us_max, s.wait_us);
    }
    if (s.wait_timed_out) ++e.wait_timeouts;
  }

  std::FILE* file = File();
  if (file == nullptr) return;
  const std::string columns =
      Columns(display, NowUs(), state, GuestWordOrZero(kCutWord));
  // Each row kind has the seven shared columns, a letter and eleven fields; the others pad with
  // zeros to match this one. The first field packs two flags: 1 for a blended matrix, 4 for a cut,
  // so 5 means both.
  std::string text = fmt::format(
      "{},F,{},{},{},{},{},{},{:.6f},{},{},{},{}\n", columns,
      (s.matrix_interpolated ? 1 : 0) + 4 * (s.matrix_cut ? 1 : 0), kept.size(), records.size(), d.listed,
      d.listed_outside, saved.size(), state.period, s.interpolated, s.cuts, s.bones_interpolated, s.bones_cut);
  if (camera != 0) {
    text += fmt::format("{},C,{:08X},{:.5f},{:.5f},{:.5f},{:.5f},{:.5f},{:.5f},0,0,0,0\n", columns, camera,
                        FloatOrZero(camera + 476), FloatOrZero(camera + 480),
                        FloatOrZero(camera + 484), FloatOrZero(camera + 460),
                        FloatOrZero(camera + 464), FloatOrZero(camera + 468));
  }
  for (const auto& r : records) {
    text += fmt::format("{},O,{:08X},{:.5f},{:.5f},{:.5f},{:.5f},{:.5f},{:.5f},0,0,0,0\n", columns, r.object, r.v[0],
                        r.v[1], r.v[2], r.v[3], r.v[4], r.v[5]);
  }
  for (const auto& b : d.bones) {
    // Object, model and index are joined by slashes into one field, which keeps the column count
    // equal to the other rows.
    text += fmt::format("{},B,{:08X}/{:08X}/{},{:.5f},{:.5f},{:.5f},{:.5f},{:.5f},{:.5f},{:.4f},0,0,0\n", columns,
                        b.object, b.model, b.index, b.world[0], b.world[1], b.world[2], b.local[0], b.local[1],
                        b.local[2], b.distance);
  }
  std::fwrite(text.data(), 1, text.size(), file);
  // Flushes at displays 60, 120 and so on; rows written since then may still be in the stream's
  // buffer if the process dies.
  if (display % kFlushEvery == 0) std::fflush(file);
}

}  // namespace gpu::motion
