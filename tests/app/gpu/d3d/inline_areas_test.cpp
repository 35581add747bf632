// The inline areas: the vertex reservation inside BeginVertices and its ring,
// and the pending inline draw taken and posted inline or on the translation
// thread.
#include "gpu/d3d/inline_areas.h"

#include <chrono>
#include <cstring>
#include <limits>
#include <thread>

#include <nlohmann/json.hpp>

#include "device_fixture.h"
#include "gpu/host/engine_init.h"
#include "recording_backend.h"

namespace gpu::testing {
namespace {

// Sets up both conditions a reservation needs: the thread recorded as being inside BeginVertices,
// and the return address of its reservation call. The last test breaks each of them in turn.
class VertexReserve : public DeviceFixture {
 protected:
  void SetUp() override {
    DeviceFixture::SetUp();
    ASSERT_TRUE(EnsureInlineAreas());
    SetBeginVerticesThread(1);
    ctx_.lr = kVertexReserveReturn;
  }
  void TearDown() override {
    // The recorded thread outlives the fixture. Left at 1, it would make the inline-cursor guard
    // stop in later tests.
    SetBeginVerticesThread(0);
    DeviceFixture::TearDown();
  }
  // Makes the call as the title does, with the word count in r4 and the alignment in r5, and
  // returns the address left in r3.
  std::uint32_t Reserve(std::uint32_t words, std::uint32_t alignment) {
    ctx_.r4.u64 = words;
    ctx_.r5.u64 = alignment;
    ReserveVertices(ctx_);
    return ctx_.r3.u32;
  }
};

TEST_F(VertexReserve, AReservationComesFromTheVertexRingAndIsRemembered) {
  const std::uint32_t ring = CurrentInlineAreas().vertices;
  // 20 words are 80 bytes, so the next free byte is at ring + 80. That is already a multiple of
  // 16, and the second reservation starts exactly there.
  EXPECT_EQ(Reserve(20, 16), ring);
  EXPECT_EQ(LastReservation(), ring);
  EXPECT_EQ(Reserve(1, 16), ring + 80) << "rounded up to the alignment";
  // 16384 words are 65536 bytes, the whole ring. From the cursor at 84 the start would round up to
  // 4096 and the end would pass the ring, so it starts at the base.
  EXPECT_EQ(Reserve(16384, 4096), ring) << "a whole area does not fit behind the cursor: the ring wraps";
}

TEST(VertexRing, AReservationThatDoesNotFitStartsAgainAtTheRingsBase) {
  struct Case {
    std::uint32_t cursor, bytes, alignment, offset, after;
  };
  // From 0xFFF0, 32 bytes would end at 0x10010, past the ring, so they go to offset 0. 16 bytes
  // end at exactly 0x10000 and still fit. A cursor of 3 rounds up to 8 and ends at 12.
  const Case cases[] = {
      {0xFFF0, 32, 16, 0, 32}, {0xFFF0, 16, 16, 0xFFF0, 0x10000}, {3, 4, 8, 8, 12}, {0, 0x10000, 1, 0, 0x10000},
  };
  for (const Case& c : cases) {
    // A copy, because RingOffset moves the cursor it is given and the table is constant.
    std::uint32_t cursor = c.cursor;
    EXPECT_EQ(RingOffset(cursor, c.bytes, c.alignment), c.offset) << c.cursor;
    EXPECT_EQ(cursor, c.after);
  }
}

TEST_F(VertexReserve, RequestsOutsideTheBoundsStop) {
  struct Case {
    std::uint32_t words, alignment;
  };
  // 0x40000001 words are 4 bytes in 32-bit arithmetic: refused all the same.
  const Case cases[] = {{0, 16}, {16385, 16}, {4, 0}, {4, 3}, {4, 8192}, {0x40000001, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words);
    EXPECT_STOP(Reserve(c.words, c.alignment), "EA18-request-uncovered", 88);
  }
}

TEST_F(VertexReserve, AReservationOutsideBeginVerticesStops) {
  // Four bytes past the expected return address: the thread is right, but the call comes from
  // elsewhere.
  ctx_.lr = kVertexReserveReturn + 4;
  EXPECT_STOP(Reserve(4, 4), "EA18-ring-allocation-guard", 86);
  ctx_.lr = kVertexReserveReturn;
  // Now the return address is right, but another thread is recorded as being inside BeginVertices.
  SetBeginVerticesThread(2);
  EXPECT_STOP(Reserve(4, 4), "EA18-ring-allocation-guard", 86);
}

// A quad as BeginVertices leaves it: 20 big-endian words at the vertex
// address, and a build whose stream 0 carries the inline vertices.
class PendingQuad : public DeviceFixture {
 protected:
  void SetUp() override {
    DeviceFixture::SetUp();
    script_ = InstallRecordingBackends();
    // The hook may run on another thread than the test, so the list of draws is guarded by the
    // mutex. A draw without streams is kept as an empty entry and so still counts.
    script_->on_draw = [this](const DrawRequest& request) {
      std::lock_guard lock(mutex_);
      drawn_.push_back(request.streams.empty() ? std::vector<std::uint8_t>{} : request.streams[0].inline_bytes);
    };
    ASSERT_TRUE(EnsureInlineAreas());
    vertices_ = CurrentInlineAreas().vertices;
    // Each word differs from the others, so a wrong byte order or a shifted copy shows in the
    // comparison.
    for (std::uint32_t i = 0; i < 20; ++i) {
      vantor::store_and_swap<std::uint32_t>(memory_.TranslateVirtual(vertices_ + 4 * i), 0x3F800000u + i);
    }
  }
  void TearDown() override {
    // Not every test has to start a dispatcher. One that exists is shut down before it is replaced
    // by null, and the device goes last, since posted draws read its memory.
    if (Dispatcher* dispatcher = host::ActiveDispatcher()) {
      std::string report;
      dispatcher->Shutdown(report);
      std::lock_guard lock(host::RegistrationLock());
      host::PublishDispatcher(nullptr);
    }
    DeviceFixture::TearDown();
  }
  // The flag chooses whether work is translated inline or on the translation thread. Ownership of
  // the dispatcher passes to the host when it is published, under the registration lock.
  void Start(bool deferred) {
    auto dispatcher = std::make_unique<Dispatcher>(true, deferred);
    RenderMode mode;
    mode.api = 1;
    std::string report;
    ASSERT_TRUE(dispatcher->Initialize(report, mode)) << report;
    std::lock_guard lock(host::RegistrationLock());
    host::PublishDispatcher(std::move(dispatcher));
  }
  std::shared_ptr<InlineBuild> Build() {
    auto build = std::make_shared<InlineBuild>();
    build->vertices = vertices_;
    build->request.vertex_shader.name = "vs-000531B5";
    build->request.streams.resize(1);
    // The bytes start as zeros. Only the take fills them from guest memory, so a draw that shows
    // the right vertices proves the copy was made. A stride of 20 makes the 80 bytes four vertices
    // of five words.
    build->request.streams[0].inline_bytes.resize(kQuadBytes);
    build->request.streams[0].stride = 20;
    build->stream = 0;
    return build;
  }
  // Stores the draw and its build as the two halves of one pending quad. Both name the same vertex
  // address.
  void MakePending(std::shared_ptr<InlineBuild> build) {
    PendingDraw draw;
    draw.vertices = vertices_;
    SetPendingDraw(draw);
    SetPendingBuild(std::move(build));
  }
  // The drawn streams once the engine has run everything posted.
  std::vector<std::vector<std::uint8_t>> Drawn(std::size_t expected) {
    // The limit turns a lost draw into a failed size check instead of a hang. With an expected
    // count of 0, the loop ends after one drain.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      std::string report;
      host::ActiveDispatcher()->Drain(report);
      // Locked only after the drain and released at the end of each round, because the draw hook
      // needs the same mutex to add its entry.
      std::lock_guard lock(mutex_);
      if (drawn_.size() >= expected || std::chrono::steady_clock::now() > until) return drawn_;
    }
  }
  static std::vector<std::uint8_t> HostOrderQuad() {
    std::vector<std::uint8_t> bytes(kQuadBytes);
    // memcpy stores each word in the host's byte order, which is what the drawn stream must hold
    // after the swap from big-endian.
    for (std::uint32_t i = 0; i < 20; ++i) {
      const std::uint32_t word = 0x3F800000u + i;
      std::memcpy(bytes.data() + 4 * i, &word, 4);
    }
    return bytes;
  }

  std::shared_ptr<BackendScript> script_;
  std::mutex mutex_;
  std::vector<std::vector<std::uint8_t>> drawn_;
  std::uint32_t vertices_ = 0;
};

TEST_F(PendingQuad, TakenInlineTheQuadIsDrawnOnceWithItsVerticesInHostOrder) {
  Start(false);
  MakePending(Build());
  // The counter is shared by the process, so only its growth is checked.
  const std::uint64_t quads = QuadsDrawn();
  TakePendingInlineDraw(&ctx_, base(), "Swap");
  EXPECT_FALSE(HasPendingDraw());
  TakePendingInlineDraw(&ctx_, base(), "ClearF");  // nothing pending: nothing drawn
  const auto drawn = Drawn(1);
  ASSERT_EQ(drawn.size(), 1u);
  EXPECT_EQ(drawn[0], HostOrderQuad());
  EXPECT_EQ(QuadsDrawn(), quads + 1);
}

TEST_F(PendingQuad, TakenWithDeferredTranslationTheQuadIsDrawnByItsTakeTask) {
  // Here the take only posts a task. The vertices are checked after draining, when that task has
  // run.
  Start(true);
  MakePending(Build());
  TakePendingInlineDraw(&ctx_, base(), "DrawIndexedVertices");
  const auto drawn = Drawn(1);
  ASSERT_EQ(drawn.size(), 1u);
  EXPECT_EQ(drawn[0], HostOrderQuad());
}

TEST_F(PendingQuad, AQuadWithoutBuildOrTakenAtTheStopDrawsNothing) {
  Start(false);
  PendingDraw draw;
  draw.vertices = vertices_;
  // The result is a run of JSON members without braces. A missing build gives one reason, and a
  // missing context, as at the stop, gives another even though a build exists.
  EXPECT_EQ(PostInlineQuad(&ctx_, base(), draw, nullptr, "Swap"), R"("gpu_draw":false,"reason":"no-request")");
  EXPECT_EQ(PostInlineQuad(nullptr, base(), draw, Build(), "stop"), R"("gpu_draw":false,"reason":"dropped-at-stop")");
  MakePending(Build());
  ReleaseInlineAreas();  // the stop takes it without drawing
  EXPECT_FALSE(HasPendingDraw());
  EXPECT_TRUE(Drawn(0).empty());
}

// In deferred mode the translation thread marks the build it skipped after the
// guest thread made it pending; the quad's take, on that thread, draws nothing.
TEST_F(PendingQuad, ADeferredBuildItsTranslationSkippedIsNotDrawnByItsTake) {
  Start(true);
  auto skipped = Build();
  skipped->skipped = true;
  // The take still clears the pending draw. The mark on the build only keeps the draw from
  // reaching the backend.
  MakePending(skipped);
  TakePendingInlineDraw(&ctx_, base(), "Swap");
  EXPECT_FALSE(HasPendingDraw());
  EXPECT_TRUE(Drawn(0).empty());
}

TEST(DescribeConstants, RegistersAsArraysWithZerosLeftOutWhereAsked) {
  // 4096 bytes are 256 registers of 16 bytes, so register 1 starts at byte 16 and register 3 at
  // byte 48.
  std::vector<std::uint8_t> image(4096, 0);
  const float r1[4] = {1.5f, -2.0f, 0.1f, 0.0f};
  const float r3[4] = {std::numeric_limits<float>::infinity(), 0.0f, 0.0f, 1.0f};
  std::memcpy(image.data() + 16, r1, 16);
  std::memcpy(image.data() + 48, r3, 16);
  // Each entry is the register number and its four floats. Infinity becomes null, because JSON has
  // no number for it.
  EXPECT_EQ(DescribeConstants(image, 4, false), "[[0,0,0,0,0],[1,1.5,-2,0.1,0],[2,0,0,0,0],[3,null,0,0,1]]");
  EXPECT_EQ(DescribeConstants(image, 256, true), "[[1,1.5,-2,0.1,0],[3,null,0,0,1]]");
  // One byte short is enough to refuse the image, although the four registers asked for are still
  // complete.
  image.pop_back();
  EXPECT_EQ(DescribeConstants(image, 4, false), R"("not-whole")");
}

TEST(DescribeConstants, ATraceListsItsWholeRegistersWithANonZeroWord) {
  const auto trace = [](std::initializer_list<float> values) {
    std::vector<std::uint8_t> bytes(4 * values.size());
    std::memcpy(bytes.data(), std::data(values), bytes.size());
    return bytes;
  };
  struct Case {
    std::vector<std::uint8_t> trace;
    const char* text;
  };
  // A register is four floats, and one with only zero words is left out. Negative zero counts as
  // non-zero because the test looks at the bits, where the sign is set.
  const Case cases[] = {
      {{}, ""},
      {trace({1, 2, 3, 4, 5}), "[0,1,2,3,4]"},  // the partial second register is left out
      {trace({0, 0, 0, 0, 0, -0.0f, 0, 0}), "[1,0,-0,0,0]"},  // a negative zero is a non-zero word
      {trace({0, 0, 0, 0, 0, 0, 0, 0, std::numeric_limits<float>::infinity(), 0.5f, 0, 0}), "[2,null,0.5,0,0]"},
  };
  for (const Case& c : cases) EXPECT_EQ(DescribeConstantTrace(c.trace), c.text) << c.trace.size();
}

// A quad as the frame trace describes it: its vertices as floats, render
// state, textures, constants and the non-zero words of the shared block.
TEST(DescribeInlineDraw, MembersOfATracedQuad) {
  PendingDraw draw;
  draw.vertices = 0x40001000;
  draw.lr = 0x82010B40;
  draw.guest_thread = 3;
  draw.call = 9;
  InlineBuild build;
  DrawRequest& r = build.request;
  DrawStream stream;
  // The last value is not a number, so it must come out as null to keep the trace valid JSON.
  const float floats[3] = {1.5f, -2.0f, std::numeric_limits<float>::quiet_NaN()};
  stream.inline_bytes.resize(sizeof floats);
  std::memcpy(stream.inline_bytes.data(), floats, sizeof floats);
  r.streams.push_back(std::move(stream));
  build.stream = 0;
  r.vertex_shader.name = "vs-1";
  r.pixel_shader.name = "ps-2";
  r.primitive_type = 1;
  r.cull_back = 1;
  r.viewport = {0, 0, 1280, 720, 0, 1};
  r.scissor = {1, 2, 3, 4};
  // These two words are printed as index and value, [256,7] and [476,9]. The zero words between
  // them are left out.
  r.SetBlockWord(kBlockSwapMask, 7);
  r.SetBlockWord(kBlockEnd - 1, 9);
  TextureBinding texture;
  texture.key = 0x5000;
  // Each entry picks the source of one channel: 2, 1, 0 and 5 read as blue, green, red and a
  // constant one.
  texture.swizzle = {2, 1, 0, 5};
  texture.min_filter = 1;
  texture.anisotropic = 1;
  texture.max_anisotropy = 8;
  // 2 reads as clamp, and 7 has no name and reads as unknown. Only the first two of the three
  // entries are described.
  texture.address = {2, 7, 0};
  r.textures.push_back(texture);
  // The text holds members without braces, so they are added here to make it an object that can be
  // parsed.
  const auto members = nlohmann::json::parse("{" + DescribeInlineDraw(draw, build, "Swap") + "}");
  EXPECT_EQ(members["taken_by"], "Swap");
  EXPECT_EQ(members["build_thread"], 3);
  EXPECT_EQ(members["take_thread"], 0);  // no runtime thread here
  EXPECT_EQ(members["vertices_at"], 0x40001000);
  EXPECT_EQ(members["vertices"], nlohmann::json::parse("[1.5,-2,null]"));
  EXPECT_EQ(members["topology"], "triangle-strip");
  EXPECT_EQ(members["cull"], nlohmann::json::parse("[false,true]"));
  EXPECT_EQ(members["viewport"], nlohmann::json::parse("[0,0,1280,720,0,1]"));
  EXPECT_EQ(members["shared_words"], nlohmann::json::parse("[[256,7],[476,9]]"));
  // The build was given no constant image, which is described like one of the wrong size.
  EXPECT_EQ(members["vs_c0_3"], "not-whole");
  const auto& t = members["textures"][0];
  EXPECT_EQ(t["mapping"], "bgr1");
  EXPECT_EQ(t["filter"], "linear/point/point+anisotropic8");
  EXPECT_EQ(t["address"], nlohmann::json::parse(R"(["clamp","unknown"])"));
  // The build has one stream, so index 1 is out of range. The vertices must then be an empty list
  // and not a read past the end.
  build.stream = 1;  // names no stream
  EXPECT_EQ(nlohmann::json::parse("{" + DescribeInlineDraw(draw, build, "Swap") + "}")["vertices"].size(), 0u);
}

}  // namespace
}  // namespace gpu::testing
