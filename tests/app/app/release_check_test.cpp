/*
 * Exercises update checking in four layers, each building on the one before: parsing and ranking
 * version texts, turning a listing's JSON into a Release, fetching that JSON over HTTP, and a
 * Checker that ties them together with a state file. The JSON builders Asset and Listing feed the
 * parsing, fetching and checker tests alike. Fetch tests talk to a loopback server with canned
 * answers, while checker tests replace the fetch with a lambda and both clocks with fixture
 * fields, so waiting times pass by adding to a number. A Checker begins its work on construction,
 * and its status has to be polled until it leaves Checking.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/release_checker.h"
#include "app/release_fetch.h"
#include "app/release_listing.h"
#include "app/release_version.h"
#include "loopback_receiver.h"

namespace {

using launcher_updates::Checker;
using launcher_updates::Release;
using Status = Checker::Status;

// Ends in a slash because "tag/" and "download/" are appended directly, both here and in the
// addresses expected from ParseRelease.
constexpr const char* kBase = "https://example.test/owner/repo/releases/";

TEST(ReleaseVersion, ParsesOnlySemanticVersionsOfAtMost64Characters) {
  struct Case {
    std::string text;
    bool valid;
  };
  const std::string long_tail(58, '1');  // "1.2.3-" + 58 = 64 characters
  // The "v" counts towards the 64 characters, so the long tail that fits after "1.2.3-" is one too
  // many after "v1.2.3-". Leading zeros are refused in numeric parts such as "01" and "-01", but
  // accepted in "0a", which is not a number, and in build metadata such as "build.01".
  const std::vector<Case> cases{
      {"v1.2.3", true},           {"V1.2.3", false},          {"1.2", false},
      {"01.2.3", false},          {"1.2.3-01", false},        {"", false},
      {"1.2.3-0a", true},         {"1.2.3-rc.1+build.01", true}, {"1.2.3-" + long_tail, true},
      {"1.2.3-" + long_tail + "1", false}, {"v1.2.3-" + long_tail, false}, {"1.2.3-", false},
      {"1.2.3-a..b", false},      {"1.2.3 ", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(launcher_updates::ParseVersion(c.text).has_value(), c.valid) << c.text;
  }
  const auto parsed = launcher_updates::ParseVersion("v10.20.30-rc.1+b");
  ASSERT_TRUE(parsed);
  // The numbers stay texts, so a part too long for any integer type can still be held. The "v" is
  // dropped, and the build part "+b" does not leak into the prerelease identifiers.
  EXPECT_EQ(parsed->major, "10");
  EXPECT_EQ(parsed->minor, "20");
  EXPECT_EQ(parsed->patch, "30");
  EXPECT_EQ(parsed->prerelease, (std::vector<std::string>{"rc", "1"}));
}

TEST(ReleaseVersion, PrecedenceFollowsSemanticVersioning) {
  // Neighbours differ by one rule each: fewer identifiers rank below more, numbers below words,
  // "beta.2" below "beta.11" by value rather than by text, and a prerelease below its release. The
  // 30-digit major does not fit in 64 bits, so comparing through an integer conversion would break
  // the last entry.
  const std::vector<std::string> ascending{"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                                           "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0",
                                           "9.0.0", "10.0.0", "123456789012345678901234567890.0.0"};
  // Compares each pair in both directions and each entry with itself, 121 comparisons for 11
  // entries, so a result that is not antisymmetric shows up too.
  for (std::size_t i = 0; i < ascending.size(); ++i) {
    for (std::size_t j = 0; j < ascending.size(); ++j) {
      const int expected = i < j ? -1 : (i > j ? 1 : 0);
      EXPECT_EQ(launcher_updates::ComparePrecedence(ascending[i], ascending[j]), expected)
          << ascending[i] << " vs " << ascending[j];
    }
  }
  // Build metadata has no say in precedence, so two different texts can rank as equal.
  EXPECT_EQ(launcher_updates::ComparePrecedence("1.0.0+a", "1.0.0+b"), 0);
  EXPECT_FALSE(launcher_updates::ComparePrecedence("1.0", "1.0.0"));
}

TEST(ReleaseVersion, CandidateIsNewerByPrecedenceExceptTheLegacyBetaLine) {
  struct Case {
    const char* current;
    const char* candidate;
    std::optional<bool> newer;
  };
  // Two cases go against plain precedence: from 1.0.2 the lower 0.4.2-beta counts as newer, and
  // from 0.4.2-beta the higher 1.0.0 does not. Without the beta suffix 0.5.0 stays older than
  // 1.0.2. A current version that does not parse gives nullopt, which callers must keep apart from
  // false.
  const std::vector<Case> cases{
      {"1.0.2", "0.4.2-beta", true},  {"0.4.2-beta", "1.0.0", false}, {"1.0.2", "0.5.0", false},
      {"v1.0.0", "v1.0.1", true},     {"1.0", "1.0.1", std::nullopt},  {"1.0.0-beta.1", "v0.1.0-beta.2", true},
      {"1.0.1", "1.0.1", false},      {"0.3.0-beta", "0.4.0-beta", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(launcher_updates::CompareVersions(c.current, c.candidate), c.newer) << c.current << " -> " << c.candidate;
  }
  // The legacy test looks at the text as given, so the same version with a leading "v" does not
  // match.
  EXPECT_TRUE(launcher_updates::IsLegacyVersion("0.4.1-beta"));
  EXPECT_FALSE(launcher_updates::IsLegacyVersion("v0.4.1-beta"));
  EXPECT_EQ(launcher_updates::EscapeTag("v1.2.3+rc+2"), "v1.2.3%2Brc%2B2");
}

// Builds the address through EscapeTag, the same form ParseRelease expects, so an asset made for
// one tag does not fit a listing with another.
nlohmann::json Asset(const std::string& name, const std::string& tag, const std::string& state = "uploaded") {
  return {{"name", name},
          {"state", state},
          {"browser_download_url", std::string(kBase) + "download/" + launcher_updates::EscapeTag(tag) + "/" + name}};
}

nlohmann::json Listing(const std::string& tag, nlohmann::json assets = nlohmann::json::array()) {
  return {{"draft", false}, {"prerelease", false}, {"tag_name", tag}, {"name", "ignored"}, {"assets", std::move(assets)}};
}

// A SHA-256 digest in hex is 64 characters long; lower case matters, as the upper-case variant is
// dropped below.
const std::string kDigest(64, 'a');

TEST(ReleaseListing, AcceptsFinishedReleasesWithAssetsAtTheExpectedAddresses) {
  nlohmann::json installer = Asset("QuenmarkInstaller.exe", "v1.2.3+rc");
  installer["digest"] = "sha256:" + kDigest;
  // Exactly 1 GiB, the largest size accepted; one byte more loses the digest and size in the next
  // test.
  installer["size"] = 1073741824;
  // The bare 7 among the assets is skipped and does not spoil the release.
  const auto release = launcher_updates::ParseRelease(
      Listing("v1.2.3+rc", {installer, Asset("quenmark-recomp-win-amd64.zip", "v1.2.3+rc"), 7}).dump(), kBase);
  ASSERT_TRUE(release);
  // The version loses its "v", but the addresses keep the tag as published, with "+" escaped to
  // "%2B".
  EXPECT_EQ(*release, (Release{"1.2.3+rc", std::string(kBase) + "tag/v1.2.3%2Brc",
                               std::string(kBase) + "download/v1.2.3%2Brc/QuenmarkInstaller.exe",
                               std::string(kBase) + "download/v1.2.3%2Brc/quenmark-recomp-win-amd64.zip", kDigest,
                               1073741824}));

  // A release without assets is still a release: the page address is filled in, the download
  // fields stay empty and the size is 0.
  const auto empty = launcher_updates::ParseRelease(Listing("2.0.0").dump(), kBase);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, (Release{"2.0.0", std::string(kBase) + "tag/2.0.0", "", "", "", 0}));
}

TEST(ReleaseListing, SkipsAssetsAndDigestsThatAreNotExactlyRight) {
  struct Case {
    const char* what;
    nlohmann::json installer;
    bool keeps_url;
    bool keeps_digest;
  };
  // Takes the asset by value, so each variant is a changed copy and the good asset stays intact
  // for the next case.
  auto with = [](nlohmann::json asset, const char* key, nlohmann::json value) {
    asset[key] = std::move(value);
    return asset;
  };
  const nlohmann::json good = with(with(Asset("QuenmarkInstaller.exe", "v1.0.0"), "digest", "sha256:" + kDigest), "size", 5);
  // Same length as the right address with only the last character changed, so a prefix or length
  // comparison would wrongly accept it.
  std::string one_off = good["browser_download_url"];
  one_off.back() = 'X';
  // Damage has two levels. A wrong state or address drops the whole installer, while a wrong
  // digest or size keeps the address but drops digest and size together. The size must be a JSON
  // integer from 1 to 1073741824: 5.0 is dumped and read back as a floating-point number and so
  // fails.
  const std::vector<Case> cases{
      {"as given", good, true, true},
      {"not uploaded", with(good, "state", "starter"), false, false},
      {"no state", [&] { auto a = good; a.erase("state"); return a; }(), false, false},
      {"address one off", with(good, "browser_download_url", one_off), false, false},
      {"upper-case digest", with(good, "digest", "sha256:" + std::string(64, 'A')), true, false},
      {"short digest", with(good, "digest", "sha256:" + std::string(63, 'a')), true, false},
      {"size 0", with(good, "size", 0), true, false},
      {"size too big", with(good, "size", 1073741825), true, false},
      {"size negative", with(good, "size", -5), true, false},
      {"size fraction", with(good, "size", 5.0), true, false},
      {"size text", with(good, "size", "5"), true, false},
  };
  for (const Case& c : cases) {
    const auto release = launcher_updates::ParseRelease(Listing("v1.0.0", {c.installer}).dump(), kBase);
    // A bad asset must not reject the listing itself, and the checks below dereference the result.
    ASSERT_TRUE(release) << c.what;
    EXPECT_EQ(!release->installer_url.empty(), c.keeps_url) << c.what;
    EXPECT_EQ(release->installer_sha256, c.keeps_digest ? kDigest : "") << c.what;
    EXPECT_EQ(release->installer_size, c.keeps_digest ? 5u : 0u) << c.what;
  }
}

TEST(ReleaseListing, RefusesDraftsPrereleasesAndMalformedListings) {
  auto with = [](const char* key, nlohmann::json value) {
    nlohmann::json listing = Listing("1.0.0");
    listing[key] = std::move(value);
    return listing.dump();
  };
  auto without = [](const char* key) {
    nlohmann::json listing = Listing("1.0.0");
    listing.erase(key);
    return listing.dump();
  };
  // Readable listings that must not be offered give an empty result instead of an exception, and
  // so does an "assets" value that is an object rather than an array.
  for (const std::string& body : {with("draft", true), with("prerelease", true), with("tag_name", "release-1"),
                                  with("assets", nlohmann::json::object())}) {
    EXPECT_FALSE(launcher_updates::ParseRelease(body, kBase)) << body;
  }
  // Broken JSON, missing keys and wrongly typed fields throw, so callers need to handle both
  // outcomes. An asset object with a numeric state throws as well, unlike the bare number skipped
  // earlier.
  const std::vector<std::string> malformed{"not json", "[]", "null", without("draft"), without("tag_name"),
                                           without("assets"), with("draft", "no"), with("tag_name", 1),
                                           with("assets", nlohmann::json::array({{{"state", 1}}}))};
  for (const std::string& body : malformed) {
    EXPECT_THROW(launcher_updates::ParseRelease(body, kBase), nlohmann::json::exception) << body;
  }
}

TEST(ReleaseListing, BodiesAreLimitedToOneMebibyte) {
  std::string body = Listing("1.0.0").dump();
  // Trailing spaces leave the JSON valid, so length alone decides: exactly the limit passes and
  // one more byte fails.
  body.resize(launcher_updates::kMaxListingBytes, ' ');
  EXPECT_TRUE(launcher_updates::ParseRelease(body, kBase));
  body += ' ';
  EXPECT_FALSE(launcher_updates::ParseRelease(body, kBase));
}

// Loopback requests.
class ReleaseFetch : public ::testing::Test {
 protected:
  std::string Endpoint() const { return "http://127.0.0.1:" + std::to_string(server_.Port()); }
  // GoogleTest builds a new fixture for each test, so recorded requests and canned answers do not
  // carry over.
  reporting_tests::LoopbackReceiver server_;
};

TEST_F(ReleaseFetch, AsksForTheLatestReleaseWithTheApiHeaders) {
  const std::string listing = Listing("9.9.9").dump();
  server_.Answer({"200 OK", {}, listing, 0, {}});
  // The body comes back unchanged; the fetch does not reformat it.
  EXPECT_EQ(launcher_updates::FetchLatestRelease(Endpoint()), listing);
  const auto requests = server_.Requests();
  // Also rules out retries, and must hold before the first element is read.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, "/repos/tamsel/quenmark-recomp/releases/latest");
  EXPECT_EQ(requests[0].headers.at("user-agent"), "QuenmarkLauncher-UpdateCheck/1.0");
  EXPECT_EQ(requests[0].headers.at("accept"), "application/vnd.github+json");
  EXPECT_EQ(requests[0].headers.at("x-github-api-version"), "2022-11-28");
}

TEST_F(ReleaseFetch, AnswersOtherThanAWholePromptSmallListingGiveNothing) {
  struct Case {
    const char* what;
    reporting_tests::CannedAnswer answer;
  };
  // The redirect is not followed but treated as a failure. The slow answer sends its 40 bytes one
  // at a time, 100 ms apart, so the connection keeps making progress and only a limit on the whole
  // body time stops it.
  const std::vector<Case> cases{
      {"server error", {"500 Internal Server Error", {}, "{}", 0, {}}},
      {"redirect", {"302 Found", {"Location: /elsewhere"}, "{}", 0, {}}},
      {"one byte over", {"200 OK", {}, std::string(1024 * 1024 + 1, ' '), 0, {}}},
      {"slow body", {"200 OK", {}, std::string(40, ' '), 1, std::chrono::milliseconds(100)}},
  };
  launcher_updates::FetchLimits limits;
  limits.body_time = std::chrono::milliseconds(1000);  // the slow body takes 4 s
  for (const Case& c : cases) {
    server_.Answer(c.answer);
    EXPECT_FALSE(launcher_updates::FetchLatestRelease(Endpoint(), limits)) << c.what;
  }
  // One full mebibyte is still accepted under the same limits, so the oversized case fails by a
  // single byte. The body is only spaces: judging the content is left to ParseRelease.
  server_.Answer({"200 OK", {}, std::string(1024 * 1024, ' '), 0, {}});
  EXPECT_TRUE(launcher_updates::FetchLatestRelease(Endpoint(), limits));
}

TEST(ReleaseFetchEndpoint, PlainHttpIsRefusedBeyondLoopback) {
  // A loopback host is not enough by itself, as the ftp entry shows; the scheme has to fit too.
  for (const char* endpoint : {"http://example.invalid", "ftp://127.0.0.1", "file:///etc", "not a url"}) {
    EXPECT_FALSE(launcher_updates::FetchLatestRelease(endpoint)) << endpoint;
  }
}

// The checker and its state file.
class ReleaseChecker : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test name keeps the folders of different tests apart. Leftovers from an earlier run are
    // removed, because an old state file could suppress the check a test waits for. The folder is
    // not created here, so the checker has to create it when it first saves.
    folder_ = std::filesystem::temp_directory_path() /
              ("release-checker-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(folder_);
    state_ = folder_ / "menu-updates.json";
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  // The lambdas read the fields through this, so changing now_ or monotonic_ also reaches checkers
  // that already exist. Such checkers must not outlive the fixture.
  launcher_updates::Clocks Clocks() {
    return {[this] { return now_; }, [this] { return monotonic_; }};
  }
  std::unique_ptr<Checker> Make(Checker::Fetch fetch, const char* current = "1.0.0") {
    return std::make_unique<Checker>(current, state_, std::move(fetch), kBase, Clocks());
  }
  void WriteState(const nlohmann::json& state) {
    std::filesystem::create_directories(folder_);
    std::ofstream(state_, std::ios::binary) << state.dump();
  }
  // A missing file reads as an empty text, which then fails to parse as JSON in the tests that
  // expect a saved state.
  std::string ReadState() const {
    std::ifstream in(state_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Poll is what moves the status on, so waiting alone would not do. After 500 rounds of 10 ms,
  // about 5 s, it gives up with the status still Checking, and the caller's next expectation fails
  // instead of the test hanging.
  static void Settle(Checker& checker) {
    for (int i = 0; i < 500 && checker.status() == Status::Checking; ++i) {
      checker.Poll();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  static Checker::Fetch Answer(std::optional<std::string> body) {
    return [body] { return body; };
  }

  std::filesystem::path folder_;
  std::filesystem::path state_;
  // Wall-clock seconds, the unit of next_check in the state file.
  std::int64_t now_ = 1'800'000'000;
  // Nanoseconds, used for the spacing of manual checks.
  std::int64_t monotonic_ = 5'000'000'000;
};

TEST_F(ReleaseChecker, ANewerListingIsRememberedForSixHours) {
  const std::string listing = Listing("v1.1.0").dump();
  auto checker = Make(Answer(listing));
  EXPECT_EQ(checker->status(), Status::Checking);
  Settle(*checker);
  EXPECT_EQ(checker->status(), Status::Newer);
  EXPECT_EQ(checker->release().version, "1.1.0");
  const std::string text = ReadState();
  // Comparing the exact text works because nlohmann::json keeps object keys sorted. The whole
  // listing is stored, including fields that parsing does not use, and 21600 s is six hours.
  EXPECT_EQ(text, nlohmann::json({{"ignored", ""}, {"next_check", now_ + 21600}, {"release", nlohmann::json::parse(listing)},
                                  {"schema", 1}})
                      .dump());
  EXPECT_EQ(text.find('\n'), std::string::npos);

  // Within the six hours a new start stays offline and knows the release.
  now_ += 21599;
  int fetches = 0;
  auto next = Make([&fetches]() -> std::optional<std::string> {
    ++fetches;
    return std::nullopt;
  });
  // Known right after construction without Settle, since the saved listing is parsed again instead
  // of fetched. Loading it does not start the waiting time for manual checks either.
  EXPECT_EQ(next->status(), Status::Newer);
  EXPECT_TRUE(next->CanCheckNow());
  EXPECT_EQ(fetches, 0);
}

TEST_F(ReleaseChecker, FailedOrUnacceptableChecksLeaveNoReleaseAndCheckAgainAtTheNextStart) {
  // Covers no answer, unreadable JSON, a refused draft, a throwing fetch and an empty function
  // object; none may escape as an exception from the checker.
  const std::vector<Checker::Fetch> fetches{
      Answer(std::nullopt), Answer("not json"), Answer([] {
        nlohmann::json draft = Listing("v2.0.0");
        draft["draft"] = true;
        return draft.dump();
      }()),
      [] () -> std::optional<std::string> { throw std::runtime_error("offline"); }, Checker::Fetch()};
  for (const auto& fetch : fetches) {
    std::filesystem::remove_all(folder_);
    auto checker = Make(fetch);
    Settle(*checker);
    EXPECT_EQ(checker->status(), Status::NoRelease);
    const auto state = nlohmann::json::parse(ReadState());
    EXPECT_TRUE(state["release"].is_null());
    // A failure saves a next_check only 900 s ahead, against 21600 s after a success.
    EXPECT_EQ(state["next_check"], now_ + 900);
    bool checked_again = false;
    auto next = Make([&checked_again]() -> std::optional<std::string> {
      checked_again = true;
      return std::nullopt;
    });
    // The clock has not moved, so next_check is still 900 s ahead; the null release alone makes
    // the new start check again.
    EXPECT_EQ(next->status(), Status::Checking);
    Settle(*next);
    EXPECT_TRUE(checked_again);
  }
}

TEST_F(ReleaseChecker, StateFileDecidesWhetherAStartChecks) {
  const nlohmann::json release = Listing("1.0.0");
  struct Case {
    const char* what;
    nlohmann::json state;
    bool checks;
    Status status;  // once settled with a fetch that finds nothing
  };
  const std::int64_t now = now_;
  // A start stays offline only with schema 1, a usable release and a numeric next_check at most
  // 21600 s ahead. The upper bound keeps a far-off time, such as one saved under a wrong clock,
  // from holding back checks. Version 1.0.0 equals the running one, hence Current in the first
  // case.
  const std::vector<Case> cases{
      {"exactly six hours ahead", {{"schema", 1}, {"next_check", now + 21600}, {"release", release}}, false, Status::Current},
      {"a second more", {{"schema", 1}, {"next_check", now + 21601}, {"release", release}}, true, Status::NoRelease},
      {"release null", {{"schema", 1}, {"next_check", now + 100}, {"release", nullptr}}, true, Status::NoRelease},
      {"other schema", {{"schema", 2}, {"next_check", now + 100}, {"release", release}}, true, Status::NoRelease},
      {"no schema", {{"next_check", now + 100}, {"release", release}}, true, Status::NoRelease},
      {"next_check a text", {{"schema", 1}, {"next_check", "soon"}, {"release", release}}, true, Status::NoRelease},
  };
  for (const Case& c : cases) {
    WriteState(c.state);
    bool fetched = false;
    auto checker = Make([&fetched]() -> std::optional<std::string> {
      fetched = true;
      return std::nullopt;
    });
    Settle(*checker);
    EXPECT_EQ(fetched, c.checks) << c.what;
    EXPECT_EQ(checker->status(), c.status) << c.what;
  }
  std::filesystem::create_directories(folder_);
  // Apart from its size this state would suppress the check, and the padding keeps it valid JSON,
  // so going over 1 MiB is what makes the checker disregard it.
  std::ofstream(state_, std::ios::binary)
      << nlohmann::json({{"schema", 1}, {"next_check", now + 100}, {"release", release}}).dump()
      << std::string(1024 * 1024, ' ');
  auto oversized = Make(Answer(std::nullopt));
  EXPECT_EQ(oversized->status(), Status::Checking);
  Settle(*oversized);
}

TEST_F(ReleaseChecker, ManualChecksAreSpacedAndIgnoringComparesTexts) {
  WriteState({{"schema", 1}, {"next_check", now_ + 100}, {"ignored", "v1.2.3"}, {"release", Listing("1.2.3")}});
  auto checker = Make(Answer(Listing("1.2.3").dump()));
  EXPECT_EQ(checker->status(), Status::Newer);
  EXPECT_FALSE(checker->IsIgnored());  // "v1.2.3" is not the text "1.2.3"
  checker->Ignore();
  EXPECT_TRUE(checker->IsIgnored());
  // Ignore saves at once, without waiting for a Poll or another check, and replaces the earlier
  // "v1.2.3".
  EXPECT_EQ(nlohmann::json::parse(ReadState())["ignored"], "1.2.3");

  ASSERT_TRUE(checker->CanCheckNow());  // no check ran since construction
  checker->CheckNow();
  EXPECT_EQ(checker->status(), Status::Checking);
  EXPECT_FALSE(checker->CanCheckNow());
  Settle(*checker);
  // Only the monotonic clock moves here. 59 s after the check is still too early, and the 60th
  // second is enough, so the bound is inclusive; wall-clock changes play no part.
  monotonic_ += 59'000'000'000;
  EXPECT_FALSE(checker->CanCheckNow());
  monotonic_ += 1'000'000'000;
  EXPECT_TRUE(checker->CanCheckNow());
}

}  // namespace
