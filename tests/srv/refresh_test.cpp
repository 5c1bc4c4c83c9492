#include "srv/refresh.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "srv/siteServer.hpp"
#include "srv/wsTestClient.hpp"

namespace lumo::srv {
namespace {

using namespace std::chrono_literals;
using TP = Debounce::TimePoint;
using test::eventually;

// 2023-11-14 22:13:20 UTC, a whole second; case times are offsets from it.
constexpr std::int64_t kBaseMs = 1'700'000'000'000;
TP at(std::int64_t ms) {
  return TP(std::chrono::milliseconds(kBaseMs + ms));
}
constexpr std::int64_t kBaseSec = kBaseMs / 1000;

// Drives Debounce as the refresh loop does, with hand-overs that take no
// time; gives the times at which messages go out.
std::vector<TP> simulate(const std::vector<TP>& requests, std::int64_t mark = 0) {
  Debounce d;
  std::vector<TP> sent;
  std::size_t next = 0;
  for (;;) {
    const auto due = d.due(mark);
    if (due && (next == requests.size() || *due <= requests[next])) {
      sent.push_back(*due);
      mark = unixSeconds(*due);
      d.handedOver();
      continue;
    }
    if (next == requests.size()) return sent;
    d.onRequest(requests[next++]);
  }
}

// Milliseconds after the base time, for readable failures.
std::vector<std::int64_t> offsets(const std::vector<TP>& v) {
  std::vector<std::int64_t> ms;
  for (TP t : v)
    ms.push_back(
        std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() -
        kBaseMs);
  return ms;
}

std::vector<TP> every(std::int64_t fromMs, std::int64_t toMs, std::int64_t stepMs) {
  std::vector<TP> v;
  for (std::int64_t t = fromMs; t <= toMs; t += stepMs) v.push_back(at(t));
  return v;
}

TEST(UnixSeconds, DropsFractions) {
  EXPECT_EQ(unixSeconds(at(0)), kBaseSec);
  EXPECT_EQ(unixSeconds(at(999)), kBaseSec);
  EXPECT_EQ(unixSeconds(at(1000)), kBaseSec + 1);
}

TEST(Debounce, IdleHasNothingDue) {
  Debounce d;
  EXPECT_FALSE(d.pending());
  EXPECT_FALSE(d.due(0));
  d.onRequest(at(5));
  EXPECT_TRUE(d.pending());
  EXPECT_EQ(d.due(0), at(25));
  d.handedOver();
  EXPECT_FALSE(d.due(0));
}

TEST(Debounce, Table) {
  struct Case {
    const char* what;
    std::vector<TP> requests;
    std::vector<TP> want;
    std::int64_t mark = 0;
  };
  const Case cases[] = {
      {"one save of several events: one message 20 ms after the last",
       {at(100), at(102), at(105)},
       {at(125)}},
      {"twenty writes 2 ms apart: one message after the last", every(100, 138, 2), {at(158)}},
      {"writes 60 ms apart within a second: after the first, then at the next second",
       every(100, 940, 60),
       {at(120), at(1000)}},
      {"a steady stream for 3 s: one a second and one after the last",
       every(500, 3500, 10),
       {at(1500), at(2500), at(3500), at(4000)}},
      {"a pause longer than the settle time gives a message each",
       {at(100), at(300)},
       {at(120), at(1000)}},
      {"across a second boundary the burst still gives one", {at(990), at(1005)}, {at(1025)}},
      {"changes more than a second apart each reload",
       {at(100), at(1500), at(3100)},
       {at(120), at(1520), at(3120)}},
      {"a request in the second of the last message waits for the next",
       {at(100)},
       {at(1000)},
       kBaseSec},
      {"clock set back: waits until a later second than the mark",
       {at(100)},
       {at(11000)},
       kBaseSec + 10},
      {"clock set back within a period restarts it at the new time",
       {at(5000), at(100)},
       {at(120)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto sent = simulate(c.requests, c.mark);
    EXPECT_EQ(offsets(sent), offsets(c.want));
    // What holds for every case: a message after the last request, never two
    // in one wall-clock second, none in the second of the initial mark.
    ASSERT_FALSE(sent.empty());
    EXPECT_GT(sent.back(), c.requests.back());
    std::set<std::int64_t> seconds;
    for (TP t : sent) {
      EXPECT_TRUE(seconds.insert(unixSeconds(t)).second);
      EXPECT_GT(unixSeconds(t), c.mark);
    }
  }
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
    const WsMsg m = fineMessage(g);
    EXPECT_EQ(m.Cmd, 10);
    EXPECT_EQ(m.Value, c.value);
    EXPECT_EQ(m.Type, c.type);
    // A new period starts from nothing.
    g.clear();
    g.add(req("x.css"));
    EXPECT_EQ(fineMessage(g).Value, "/x.css");
  }
  Gathered g;
  for (std::size_t i = 0; i < kMaxSheets; ++i) g.add(watch::ReloadRequest{many[i]});
  EXPECT_TRUE(g.onlySheets());
  g.add(watch::ReloadRequest{many[kMaxSheets]});  // a whole-site build: reload
  EXPECT_EQ(encode(fineMessage(g)), encode(reloadMsg()));
}

// The refresh loop with real threads, the real queues and the real clock.
class RefreshLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    loop_ = std::thread([this] {
      srv_.refresh();
      ended_ = true;
    });
  }
  void TearDown() override {
    if (!stopped_) stop();
    loop_.join();
  }

  // Hands a reload request over; the loop takes it promptly.
  bool request() { return util::selectUntil(deadline(), util::send(srv_.reload, watch::ReloadRequest{"index.html"})) == 0; }
  bool stop() {
    stopped_ = util::selectUntil(deadline(), util::send(srv_.done, true)) == 0;
    return stopped_;
  }
  static test::TestClock::time_point deadline() { return test::TestClock::now() + 10s; }

  Server srv_;
  std::atomic<bool> ended_{false};
  bool stopped_ = false;
  std::thread loop_;
};

TEST_F(RefreshLoop, ShutdownIsPromptWithNoPageEver) {
  ASSERT_TRUE(stop());
  EXPECT_TRUE(eventually([&] { return ended_.load(); }));
}

TEST_F(RefreshLoop, ShutdownIsPromptWithNoPageAfterAChange) {
  ASSERT_TRUE(request());
  // Whether the loop still settles or already holds the message for a page,
  // it takes the notice.
  ASSERT_TRUE(stop());
  EXPECT_TRUE(eventually([&] { return ended_.load(); }));

  Server other;
  std::thread t([&] { other.refresh(); });
  util::selectUntil(deadline(), util::send(other.reload, watch::ReloadRequest{"index.html"}));
  ASSERT_TRUE(eventually([&] { return other.data.holding(); }));
  EXPECT_EQ(util::selectUntil(deadline(), util::send(other.done, true)), 0);
  t.join();
  EXPECT_FALSE(other.data.holding());
}

TEST_F(RefreshLoop, OneSaveGivesOneMessageAfterTheSettleTime) {
  struct Seen {
    std::mutex mu;
    std::vector<test::TestClock::time_point> at;
    std::size_t count() {
      std::lock_guard lock(mu);
      return at.size();
    }
  };
  auto seen = std::make_shared<Seen>();
  srv_.data.join([seen](std::shared_ptr<const std::string>) {
    std::lock_guard lock(seen->mu);
    seen->at.push_back(test::TestClock::now());
  });
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(request());
  const auto last = test::TestClock::now();
  ASSERT_TRUE(eventually([&] { return seen->count() == 1; }));
  ASSERT_TRUE(stop());
  ASSERT_TRUE(eventually([&] { return ended_.load(); }));
  std::lock_guard lock(seen->mu);
  ASSERT_EQ(seen->at.size(), 1u);
  EXPECT_GE(seen->at[0] - last, kSettle - 1ms);  // steady and wall clock differ by a hair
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
  // Requests a few microseconds apart land in one settle period.
  for (const char* p : {"css/a.css", "css/b.css", "css/a.css"})
    ASSERT_TRUE(util::selectUntil(deadline(), util::send(srv_.reload, watch::ReloadRequest{p})) ==
                0);
  ASSERT_TRUE(eventually([&] { return capable->count() == 1 && plain->count() == 1; }));
  EXPECT_EQ(plain->frames[0], R"({"Cmd":10,"Value":"","Type":""})");
  EXPECT_EQ(capable->frames[0], R"({"Cmd":10,"Value":"/css/a.css\n/css/b.css","Type":"stylesheets"})");
  // The next period starts afresh: a page edit reloads both.
  ASSERT_TRUE(request());
  ASSERT_TRUE(eventually([&] { return capable->count() == 2 && plain->count() == 2; }));
  EXPECT_EQ(capable->frames[1], R"({"Cmd":10,"Value":"","Type":""})");
  ASSERT_TRUE(stop());
}

TEST_F(RefreshLoop, HeldMessageReachesThePageThatJoinsLater) {
  ASSERT_TRUE(request());
  ASSERT_TRUE(eventually([&] { return srv_.data.holding(); }));
  auto got = std::make_shared<std::atomic<int>>(0);
  srv_.data.join([got](std::shared_ptr<const std::string>) { ++*got; });
  EXPECT_EQ(got->load(), 1);
  // The loop is free again: the next request is taken.
  ASSERT_TRUE(request());
  ASSERT_TRUE(stop());
}

}  // namespace
}  // namespace lumo::srv
