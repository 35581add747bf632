#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "crash_request.h"
#include "internal.h"
#include "planted_files.h"
#include "report.h"

namespace {

using sentry_standin::CrashRequest;

TEST(Dsn, ParsedAsTheIngestionEndpointNamesIt) {
  struct Case {
    const char* dsn;
    const char* url;  // null: refused
    const char* key;
  };
  const Case cases[] = {
      {"https://abc123@o4.ingest.example.com/sub/42", "https://o4.ingest.example.com:443/sub/api/42/envelope/", "abc123"},
      {"http://key:secret@127.0.0.1:8080/7/", "http://127.0.0.1:8080/api/7/envelope/", "key"},
      {"http://k@host/1", "http://host:80/api/1/envelope/", "k"},
      {"ftp://k@host/1", nullptr, ""},
      {"https://host/1", nullptr, ""},
      {"https://@host/1", nullptr, ""},
      {"https://k@host", nullptr, ""},
      {"https://k@host/", nullptr, ""},
      {"https://k@host:0/1", nullptr, ""},
      {"https://k@host:99999/1", nullptr, ""},
      {"https://k@host:80x/1", nullptr, ""},
      {"https://k@:80/1", nullptr, ""},
      {"https://k@ho st/1", nullptr, ""},
      {"https://k@host/1?x=2", nullptr, ""},
      {"https:///@htt/:p/@", nullptr, ""},
      {"https://k@host/a@b/1", nullptr, ""},
      {"https://k@h/x@y@host/1", nullptr, ""},
      {"", nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dsn);
    const auto dsn = sentry_standin::ParseDsn(c.dsn);
    ASSERT_EQ(dsn.has_value(), c.url != nullptr);
    if (!dsn) continue;
    EXPECT_EQ(dsn->EnvelopeUrl(), c.url);
    EXPECT_EQ(dsn->public_key, c.key);
    EXPECT_EQ(dsn->AuthHeader(), std::string("X-Sentry-Auth: Sentry sentry_key=") + c.key +
                                     ", sentry_version=7, sentry_client=" SENTRY_SDK_NAME "/" SENTRY_SDK_VERSION);
  }
}

TEST(Envelope, EveryItemCarriesItsLength) {
  const std::string body = sentry_standin::SerializeEnvelope(
      {{"event_id", "00"}}, {{{{"type", "attachment"}, {"filename", "a.txt"}}, "line\nnext\r"},
                             {{{"type", "event"}}, "{}"}});
  EXPECT_EQ(body,
            "{\"event_id\":\"00\"}\n"
            "{\"filename\":\"a.txt\",\"length\":10,\"type\":\"attachment\"}\nline\nnext\r\n"
            "{\"length\":2,\"type\":\"event\"}\n{}\n");
}

// A read of a cached report that fails or ends short of the file's size is no
// report: the reader says so (and the cache keeps the file) instead of answering
// with the bytes that came.
TEST(Envelope, AReadThatFailsOrEndsShortReadsNothing) {
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("sentry-read-" + std::to_string(::getpid()) + ".envelope");
  std::ofstream(file, std::ios::binary) << "{\"event_id\":\"00\"}\n";
  struct Case {
    const char* what;
    int flags;
    off_t position;
  };
  const Case cases[] = {
      {"read refused (descriptor for writing)", O_WRONLY, 0},
      {"ends short of its size", O_RDONLY, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int fd = ::open(file.c_str(), c.flags | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::lseek(fd, c.position, SEEK_SET), c.position);
    std::string out = "unchanged";
    EXPECT_FALSE(sentry_standin::ReadOpenedFile(fd, 1024, out));
    EXPECT_EQ(out, "unchanged");
    ::close(fd);
  }
  std::string whole;
  EXPECT_TRUE(sentry_standin::ReadRegularFile(file, 1024, whole));
  EXPECT_EQ(whole, "{\"event_id\":\"00\"}\n");
  std::filesystem::remove(file);
}

class CrashRequestCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    request_ = std::make_unique<CrashRequest>();
    std::memset(request_.get(), 0, sizeof(CrashRequest));
    request_->magic = sentry_standin::kCrashRequestMagic;
    request_->version = sentry_standin::kCrashRequestVersion;
    request_->pid = 321;
    request_->signal = 11;
    std::memcpy(request_->event_id, "0123456789abcdef0123456789abcdef", 33);
  }
  bool Accepted(std::size_t size = sizeof(CrashRequest), std::uint32_t peer = 321) {
    return sentry_standin::ReadCrashRequest(request_.get(), size, peer).has_value();
  }
  std::unique_ptr<CrashRequest> request_;
};

TEST_F(CrashRequestCheck, OnlyWellFormedRequestsOfItsClientPass) {
  EXPECT_TRUE(Accepted());
  EXPECT_FALSE(Accepted(sizeof(CrashRequest) - 1));
  EXPECT_FALSE(Accepted(sizeof(CrashRequest), 322)) << "another process's request";
  struct Change {
    const char* what;
    void (*apply)(CrashRequest&);
  };
  const Change changes[] = {
      {"magic", [](CrashRequest& r) { r.magic ^= 1; }},
      {"version", [](CrashRequest& r) { r.version = 2; }},
      {"event length", [](CrashRequest& r) { r.event_length = sentry_standin::kCrashEventBytes + 1; }},
      {"scope length", [](CrashRequest& r) { r.scope_length = sentry_standin::kCrashScopeBytes + 1; }},
      {"signal", [](CrashRequest& r) { r.signal = 0; }},
      {"id digit", [](CrashRequest& r) { r.event_id[5] = 'G'; }},
      {"id end", [](CrashRequest& r) { r.event_id[32] = 'a'; }},
      {"pid zero", [](CrashRequest& r) { r.pid = 0; }},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.what);
    SetUp();
    change.apply(*request_);
    EXPECT_FALSE(Accepted(sizeof(CrashRequest), request_->pid == 0 ? 0 : 321));
  }
  SetUp();
  request_->event_length = sentry_standin::kCrashEventBytes;
  request_->scope_length = sentry_standin::kCrashScopeBytes;
  EXPECT_TRUE(Accepted()) << "full fields";
}

// The handler's event puts the crash hook's facts under the scope. A scope
// whose "tags" or "contexts" is no object made the merge throw, which ended
// the handler and lost the report (found by fuzzing).
TEST_F(CrashRequestCheck, TheEventMergesTheScopeWhateverItsMembersHold) {
  struct Case {
    const char* event;
    const char* scope;
    sentry_standin::Json tags;
    sentry_standin::Json contexts;
  };
  using sentry_standin::Json;
  const Case cases[] = {
      {R"({"tags":{"a":"event"}})", R"({"tags":{"a":"scope","b":"scope"},"release":"1.0"})",
       Json{{"a", "event"}, {"b", "scope"}}, Json::object()},
      {R"({"tags":{"a":"event"},"contexts":{"os":{}}})", R"({"tags":1,"contexts":"text"})", Json{{"a", "event"}},
       Json{{"os", Json::object()}}},
      {R"({"tags":[1]})", R"({"tags":[2],"contexts":null})", Json::object(), Json::object()},
      {"not json", R"({"tags":{"b":"scope"}})", Json{{"b", "scope"}}, Json::object()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.event) + " under " + c.scope);
    request_->event_length = static_cast<std::uint32_t>(std::strlen(c.event));
    request_->scope_length = static_cast<std::uint32_t>(std::strlen(c.scope));
    std::memcpy(request_->event, c.event, request_->event_length);
    std::memcpy(request_->scope, c.scope, request_->scope_length);
    Json event;
    ASSERT_NO_THROW(event = sentry_standin::BuildEvent(*request_));
    EXPECT_EQ(event["tags"], c.tags);
    EXPECT_EQ(event["contexts"], c.contexts);
    EXPECT_EQ(event["event_id"], "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(event["level"], "fatal");
  }
}

// The handler's envelope, written where a link or a FIFO was put at its name or its
// temporary: the link's file stays as it was, nothing waits, and the envelope is there.
TEST_F(CrashRequestCheck, TheEnvelopeReplacesWhatWasPutAtItsName) {
  namespace fs = std::filesystem;
  const fs::path database = fs::temp_directory_path() / ("sentry-handler-" + std::to_string(::getpid()));
  const fs::path envelope = database / "reports" / "0123456789abcdef0123456789abcdef.envelope";
  const fs::path victim = fs::temp_directory_path() / ("sentry-victim-" + std::to_string(::getpid()));
  request_->pid = 0x7FFFFFFEu;  // no such process: no minidump, the envelope alone
  for (const planted_files::Planting& planting : planted_files::kPlantings) {
    SCOPED_TRACE(planting.what);
    fs::remove_all(database);
    const fs::path planted = planted_files::Plant(planting, envelope, victim);
    std::string body;
    ASSERT_TRUE(planted_files::EndsWithoutWaiting(
        [&] { body = sentry_standin::WriteReport(*request_, sentry_standin::Json{{"database", database.string()}}); },
        planted));
    EXPECT_EQ(planted_files::ReadBytes(victim), planted_files::kVictimText);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(envelope)));
    EXPECT_EQ(planted_files::ReadBytes(envelope), body);
    EXPECT_FALSE(fs::exists(fs::symlink_status(planted_files::Temporary(envelope))));
  }
  fs::remove_all(database);
  fs::remove(victim);
}

}  // namespace
