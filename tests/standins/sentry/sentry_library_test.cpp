// The library through its C interface: the consent file, the cache of envelopes
// waiting for consent and the wide-character paths of the options.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "../../app/reporting/loopback_receiver.h"
#include "planted_files.h"
#include "sentry.h"

namespace fs = std::filesystem;

namespace {

// ASCII text as wide characters.
std::wstring Wide(const std::string& ascii) { return std::wstring(ascii.begin(), ascii.end()); }

// A loopback port nothing listens on: a send there is refused at once.
std::uint16_t ClosedPort() {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  close(listener);
  return ntohs(address.sin_port);
}

std::vector<fs::path> CachedFiles(const fs::path& cache) {
  std::vector<fs::path> files;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(cache, error)) files.push_back(entry.path());
  return files;
}

class SentryLibrary : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() /
              ("sentry-library-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(folder_);
    fs::create_directories(folder_);
  }
  void TearDown() override {
    sentry_close();
    fs::remove_all(folder_);
  }

  // Starts with consent required and envelopes cached until it is known.
  int Start(const std::wstring& database, const std::string& dsn = "") {
    sentry_options_t* options = sentry_options_new();
    sentry_options_set_dsn(options, dsn.c_str());
    sentry_options_set_require_user_consent(options, 1);
    sentry_options_set_cache_keep(options, 1);
    sentry_options_set_handler_pathw(options, Wide(CRASHPAD_HANDLER).c_str());
    sentry_options_set_database_pathw(options, database.c_str());
    return sentry_init(options);
  }
  fs::path Database() const { return folder_ / "database"; }

  fs::path folder_;
};

// A link or a FIFO at the consent file or its temporary: consent is stored without
// writing through the link or waiting on the FIFO.
TEST_F(SentryLibrary, ConsentReplacesWhatWasPutAtItsFile) {
  const fs::path consent = Database() / "user-consent";
  const fs::path victim = folder_ / "victim.txt";
  for (const planted_files::Planting& planting : planted_files::kPlantings) {
    SCOPED_TRACE(planting.what);
    fs::remove_all(Database());
    const fs::path planted = planted_files::Plant(planting, consent, victim);
    ASSERT_EQ(Start(Wide(Database().string())), 0);
    ASSERT_TRUE(planted_files::EndsWithoutWaiting([] { sentry_user_consent_give(); }, planted));
    EXPECT_EQ(planted_files::ReadBytes(victim), planted_files::kVictimText);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(consent)));
    EXPECT_EQ(planted_files::ReadBytes(consent), "1\n");
    EXPECT_FALSE(fs::exists(fs::symlink_status(planted_files::Temporary(consent))));
    sentry_close();
  }
}

// A cached envelope leaves the cache only once it has been sent and taken; one
// whose sending fails stays, byte for byte, for a later consent or start. Consent
// given again while it is on the way sends it once.
TEST_F(SentryLibrary, ACachedEnvelopeLeavesOnlyOnceSent) {
  reporting_tests::LoopbackReceiver receiver;
  struct Case {
    const char* what;
    std::uint16_t port;
    const char* status_line;
    bool sent;
  };
  const Case cases[] = {
      {"connection refused", ClosedPort(), "200 OK", false},
      {"refused by the server", receiver.Port(), "500 Internal Server Error", false},
      {"taken", receiver.Port(), "200 OK", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(Database());
    const std::size_t received_before = receiver.Requests().size();
    // A slow answer keeps the first sending on the way while consent comes again.
    receiver.Answer(reporting_tests::CannedAnswer{c.status_line, {}, "{}", 1, std::chrono::milliseconds(300)});
    ASSERT_EQ(Start(Wide(Database().string()), "http://k3y@127.0.0.1:" + std::to_string(c.port) + "/5"), 0);
    sentry_value_t event = sentry_value_new_event();
    sentry_value_set_by_key(event, "message", sentry_value_new_string("held until consent"));
    sentry_capture_event(event);
    const std::vector<fs::path> cached = CachedFiles(Database() / "cache");
    ASSERT_EQ(cached.size(), 1u);
    const std::string body = planted_files::ReadBytes(cached[0]);
    sentry_user_consent_give();
    sentry_user_consent_give();
    EXPECT_EQ(sentry_flush(60'000), 0);
    const std::vector<reporting_tests::ReceivedRequest> received = receiver.Requests();
    if (c.sent) {
      EXPECT_TRUE(CachedFiles(Database() / "cache").empty());
      ASSERT_EQ(received.size(), received_before + 1);
      EXPECT_EQ(received.back().body, body);
    } else {
      EXPECT_EQ(CachedFiles(Database() / "cache"), cached);
      EXPECT_EQ(planted_files::ReadBytes(cached[0]), body);
    }
    sentry_close();
  }
}

// Wide paths become UTF-8 file names whatever the locale; a text that is no Unicode
// names no file and the start fails.
TEST_F(SentryLibrary, WidePathsAreUnicodeWithoutTheLocale) {
  const fs::path database = folder_ / "d\xC3\xA4t\xC3\xA4 \xD0\x98\xD0\xB3\xD1\x80\xD0\xBE\xD0\xBA";
  ASSERT_EQ(Start(Wide(folder_.string()) + L"/d\u00E4t\u00E4 \u0418\u0433\u0440\u043E\u043A"), 0);
  EXPECT_TRUE(fs::is_directory(database / "reports"));
  sentry_close();

  const std::wstring not_unicode = Wide(folder_.string()) + L"/bad" + std::wstring(1, static_cast<wchar_t>(0xD800));
  EXPECT_NE(Start(not_unicode), 0);
  for (const auto& entry : fs::directory_iterator(folder_)) EXPECT_EQ(entry.path(), database);
}

}  // namespace
