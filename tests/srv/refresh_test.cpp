#include "srv/refresh.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/eventually.hpp"
#include "common/tempDir.hpp"
#include "srv/siteServer.hpp"
#include "srv/wsTestClient.hpp"

namespace lumo::srv {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using TP = watch::Time;
using lumo::test::eventually;

// 2023-11-14 22:13:20 UTC, a whole second; case times are offsets from it.
constexpr std::int64_t kBaseMs = 1'700'000'000'000;
TP at(std::int64_t ms) {
  return TP(std::chrono::milliseconds(kBaseMs + ms));
}
constexpr std::int64_t kBaseSec = kBaseMs / 1000;

TEST(UnixSeconds, DropsFractions) {
  EXPECT_EQ(unixSeconds(at(0)), kBaseSec);
  EXPECT_EQ(unixSeconds(at(999)), kBaseSec);
  EXPECT_EQ(unixSeconds(at(1000)), kBaseSec + 1);
}

// The message choice over the requests of one settle period: what a page that
// takes stylesheet messages gets.
TEST(FineMessage, Table) {
  const auto everything = watch::ReloadRequest::everything();
  auto req = [](const char* p) { return watch::ReloadRequest{p}; };
  std::vector<std::string> many;
  for (std::size_t i = 0; i <= kMaxSheets; ++i) many.push_back("s" + std::to_string(i) + ".css");
  struct Case {
    const char* what;
    std::vector<watch::ReloadRequest> requests;
    std::string value;  // "" with Type "" is the plain reload message
    std::string type;
  };
  const Case cases[] = {
      {"one stylesheet", {req("css/site.css")}, "/css/site.css", "stylesheets"},
      {"all stylesheets, each once, in the order first seen",
       {req("b.css"), req("css/a.css"), req("b.css"), req("css/a.css")},
       "/b.css\n/css/a.css",
       "stylesheets"},
      {"extension in capitals", {req("css/SITE.CSS")}, "/css/SITE.CSS", "stylesheets"},
      {"mixed batch: a page among the sheets", {req("a.css"), req("index.html")}, "", ""},
      {"mixed batch: the page first", {req("index.html"), req("a.css")}, "", ""},
      {"a page alone", {req("guide/intro.html")}, "", ""},
      {"a file named like a sheet only in part", {req("a.css.map"), req("a.cssx")}, "", ""},
      {"overflow among sheets", {req("a.css"), everything}, "", ""},
      {"root gone, then back", {everything, everything}, "", ""},
      {"a sheet whose name holds a line feed", {req("a\nb.css")}, "", ""},
      {"a sheet whose name is UTF-8", {req("\xC3\xA9t\xC3\xA9.css")}, "/\xC3\xA9t\xC3\xA9.css",
       "stylesheets"},
      {"a sheet whose name is not UTF-8 (Latin-1)", {req("\xE9t\xE9.css")}, "", ""},
      {"a sheet whose name is cut in a UTF-8 sequence", {req("a\xE2\x82.css")}, "", ""},
      {"a sheet whose name holds an encoded surrogate", {req("\xED\xA0\x80.css")}, "", ""},
      {"no request at all", {}, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Gathered g;
    for (const auto& r : c.requests) g.add(r);
    const WsMsg m = messageFor(g, Accept::Stylesheets);
    EXPECT_EQ(m.Cmd, 10);
    EXPECT_EQ(m.Value, c.value);
    EXPECT_EQ(m.Type, c.type);
    // A new period starts from nothing.
    g.clear();
    g.add(req("x.css"));
    EXPECT_EQ(messageFor(g, Accept::Stylesheets).Value, "/x.css");
  }
  Gathered g;
  for (std::size_t i = 0; i < kMaxSheets; ++i) g.add(watch::ReloadRequest{many[i]});
  EXPECT_TRUE(g.onlySheets());
  g.add(watch::ReloadRequest{many[kMaxSheets]});  // a whole-site build: reload
  EXPECT_EQ(encode(messageFor(g, Accept::Stylesheets)), encode(reloadMsg()));
}

// Each form of page, one period: plain pages always get the 31 bytes; pages
// that take file messages are told the changed files when all are named, the
// content check's findings standing in for the requests' names.
TEST(MessageFor, Table) {
  const auto everything = watch::ReloadRequest::everything();
  auto req = [](std::string p) { return watch::ReloadRequest{std::move(p)}; };
  std::vector<watch::ReloadRequest> build;  // a whole site written again
  for (int i = 0; i < 5000; ++i) build.push_back(req("posts/post-" + std::to_string(i) + ".html"));
  const std::string kPlain = R"({"Cmd":10,"Value":"","Type":""})";
  struct Case {
    const char* what;
    std::vector<watch::ReloadRequest> requests;
    std::optional<watch::Changes> found;  // what the content check found changed
    std::string sheets;                   // what a page taking stylesheets gets
    std::string files;                    // what a page taking files gets
    std::string all;                      // what a page taking both gets
  };
  const std::string kOneSheet = R"({"Cmd":10,"Value":"/css/a.css","Type":"stylesheets"})";
  const std::string kOneSheetAsFile = R"({"Cmd":10,"Value":"/css/a.css","Type":"files"})";
  const std::string kFeeds = R"({"Cmd":10,"Value":"/index.xml\n/posts/index.xml","Type":"files"})";
  const std::string kPost = R"({"Cmd":10,"Value":"/posts/post-1.html","Type":"files"})";
  const Case cases[] = {
      {"a stylesheet", {req("css/a.css")}, std::nullopt, kOneSheet, kOneSheetAsFile, kOneSheet},
      {"a page and a stylesheet",
       {req("index.html"), req("css/a.css")},
       std::nullopt,
       kPlain,
       R"({"Cmd":10,"Value":"/index.html\n/css/a.css","Type":"files"})",
       R"({"Cmd":10,"Value":"/index.html\n/css/a.css","Type":"files"})"},
      {"feeds only", {req("index.xml"), req("posts/index.xml")}, std::nullopt, kPlain, kFeeds,
       kFeeds},
      {"a whole build, unchecked: too many to name", build, std::nullopt, kPlain, kPlain, kPlain},
      {"a whole build, one page found changed", build,
       watch::Changes{false, {"posts/post-1.html"}}, kPlain, kPost, kPost},
      {"a whole build, one sheet found changed", build, watch::Changes{false, {"css/a.css"}},
       kOneSheet, kOneSheetAsFile, kOneSheet},
      {"the check could not name a change", {req("index.html")}, watch::Changes{true, {}}, kPlain,
       kPlain, kPlain},
      {"a directory or lost events", {req("index.html"), everything},
       watch::Changes{false, {"index.html"}}, kPlain, kPlain, kPlain},
      {"a name that is not UTF-8", {req("\xE9t\xE9.html")}, std::nullopt, kPlain, kPlain, kPlain},
      {"a found name that holds a line feed", {req("a.html")}, watch::Changes{false, {"a\nb.html"}},
       kPlain, kPlain, kPlain},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Gathered g;
    for (const auto& r : c.requests) g.add(r);
    if (c.found) g.narrow(*c.found);
    EXPECT_EQ(encode(messageFor(g, Accept::Plain)), kPlain);
    EXPECT_EQ(encode(messageFor(g, Accept::Stylesheets)), c.sheets);
    EXPECT_EQ(encode(messageFor(g, Accept::Files)), c.files);
    EXPECT_EQ(encode(messageFor(g, Accept::All)), c.all);
  }
}

// The refresh loop with real threads, the real queues and the real clock.
class RefreshLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root() + "/css");
    srv_.check = std::make_shared<watch::ContentCheck>(root());
    loop_ = std::thread([this] {
      srv_.refresh();
      ended_ = true;
    });
  }
  void TearDown() override {
    if (!stopped_) stop();
    loop_.join();
  }

  std::string root() const { return tmp_ / "site"; }
  // Writes rel with new bytes and posts its event as the watcher does; the
  // post wakes the loop when it sleeps.
  bool change(const std::string& rel) {
    const std::string p = root() + "/" + rel;
    std::ofstream(p, std::ios::app) << "x";
    srv_.check->touched(p, watch::Event::Closed);
    return true;
  }
  bool request() { return change("index.html"); }
  bool stop() {
    stopped_ = util::selectUntil(deadline(), util::send(srv_.done, true)) == 0;
    return stopped_;
  }
  static wstest::TestClock::time_point deadline() { return wstest::TestClock::now() + 10s; }

  lumo::test::TempDir tmp_;
  Server srv_;
  std::atomic<bool> ended_{false};
  bool stopped_ = false;
  std::thread loop_;
};

TEST_F(RefreshLoop, ShutdownIsPromptWithNoPageEver) {
  ASSERT_TRUE(stop());
  EXPECT_TRUE(eventually([&] { return ended_.load(); }, 10s));
}

TEST_F(RefreshLoop, ShutdownIsPromptWithNoPageAfterAChange) {
  ASSERT_TRUE(request());
  // Whether the loop still settles or already holds the message for a page,
  // it takes the notice.
  ASSERT_TRUE(stop());
  EXPECT_TRUE(eventually([&] { return ended_.load(); }, 10s));

  Server other;
  other.check = std::make_shared<watch::ContentCheck>(root());
  std::ofstream(root() + "/new.html") << "new";
  // Posted before the loop starts, which takes it first thing.
  other.check->touched(root() + "/new.html", watch::Event::Closed);  // new: a change
  std::thread t([&] { other.refresh(); });
  ASSERT_TRUE(eventually([&] { return other.data.holding(); }, 10s));
  EXPECT_EQ(util::selectUntil(deadline(), util::send(other.done, true)), 0);
  t.join();
  EXPECT_FALSE(other.data.holding());
}

TEST_F(RefreshLoop, OneSaveGivesOneMessageAfterTheSettleTime) {
  struct Seen {
    std::mutex mu;
    std::vector<wstest::TestClock::time_point> at;
    std::size_t count() {
      std::lock_guard lock(mu);
      return at.size();
    }
  };
  auto seen = std::make_shared<Seen>();
  srv_.data.join([seen](std::shared_ptr<const std::string>) {
    std::lock_guard lock(seen->mu);
    seen->at.push_back(wstest::TestClock::now());
  });
  // A save's three events, posted as the watcher does while the loop sleeps.
  // Read once the loop sleeps and before the save: the quiet may start as
  // soon as the loop wakes, and a clock read before the wait for it would
  // count that wait as quiet.
  const std::string p = root() + "/index.html";
  ASSERT_TRUE(eventually([&] { return srv_.check->wakeups().waitingReceivers() == 1; }, 10s));
  const auto save = wstest::TestClock::now();
  for (int i = 0; i < 3; ++i) {
    std::ofstream(p, std::ios::app) << "x";
    srv_.check->touched(p, watch::Event::Closed);
  }
  ASSERT_TRUE(eventually([&] { return seen->count() == 1; }, 10s));
  ASSERT_TRUE(stop());
  ASSERT_TRUE(eventually([&] { return ended_.load(); }, 10s));
  std::lock_guard lock(seen->mu);
  ASSERT_EQ(seen->at.size(), 1u);
  EXPECT_GE(seen->at[0] - save, watch::kSettle - 1ms);  // steady and wall clock differ by a hair
  const auto now = unixSeconds(WallClock::now());
  EXPECT_LE(srv_.mark, now);
  EXPECT_GE(srv_.mark, now - 10);
}

TEST_F(RefreshLoop, OneSettlePeriodsPathsGoToCapablePagesPlainPagesGetThe31Bytes) {
  struct Seen {
    std::mutex mu;
    std::vector<std::string> frames;
    std::size_t count() {
      std::lock_guard lock(mu);
      return frames.size();
    }
    PageHub::Deliver deliver() {
      return [this](std::shared_ptr<const std::string> f) {
        std::lock_guard lock(mu);
        frames.push_back(*f);
      };
    }
  };
  auto plain = std::make_shared<Seen>();
  auto capable = std::make_shared<Seen>();
  srv_.data.join(plain->deliver());
  srv_.data.join(capable->deliver(), Accept::Stylesheets);
  const std::string kPlain = R"({"Cmd":10,"Value":"","Type":""})";
  // Requests a few microseconds apart land in one settle period. A loaded
  // machine may hold this thread up between them for longer than the settle
  // time, and then they may fall in two: such a burst is closed by a page
  // edit, whose plain frame comes after all of its own, and sent again.
  std::size_t n = 0;  // frames each page has had before the burst
  for (int attempt = 1;; ++attempt) {
    ASSERT_LE(attempt, 5) << "every burst took longer than the settle time";
    const auto start = wstest::TestClock::now();
    for (const char* p : {"css/a.css", "css/b.css", "css/a.css"}) ASSERT_TRUE(change(p));
    if (wstest::TestClock::now() - start < watch::kSheetQuiet - 1ms) break;
    ASSERT_TRUE(request());
    ASSERT_TRUE(eventually(
        [&] {
          std::scoped_lock lock(plain->mu, capable->mu);
          return capable->frames.size() > n && capable->frames.back() == kPlain &&
                 plain->frames.size() == capable->frames.size();
        },
        10s));
    n = capable->count();
  }
  ASSERT_TRUE(eventually([&] { return capable->count() == n + 1 && plain->count() == n + 1; }, 10s));
  EXPECT_EQ(plain->frames[n], kPlain);
  EXPECT_EQ(capable->frames[n], R"({"Cmd":10,"Value":"/css/a.css\n/css/b.css","Type":"stylesheets"})");
  // The next period starts afresh: a page edit reloads both.
  ASSERT_TRUE(request());
  ASSERT_TRUE(eventually([&] { return capable->count() == n + 2 && plain->count() == n + 2; }, 10s));
  EXPECT_EQ(capable->frames[n + 1], kPlain);
  ASSERT_TRUE(stop());
}

TEST_F(RefreshLoop, HeldMessageReachesThePageThatJoinsLater) {
  ASSERT_TRUE(request());
  ASSERT_TRUE(eventually([&] { return srv_.data.holding(); }, 10s));
  auto got = std::make_shared<std::atomic<int>>(0);
  srv_.data.join([got](std::shared_ptr<const std::string>) { ++*got; });
  EXPECT_EQ(got->load(), 1);
  // The loop is free again: the next request is taken.
  ASSERT_TRUE(request());
  ASSERT_TRUE(stop());
}

}  // namespace
}  // namespace lumo::srv
