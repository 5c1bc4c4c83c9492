#include "srv/refresh.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/eventually.hpp"
#include "srv/siteServer.hpp"
#include "srv/wsTestClient.hpp"

namespace lumo::srv {
namespace {

using namespace std::chrono_literals;
using TP = Debounce::TimePoint;
using lumo::test::eventually;

// 2023-11-14 22:13:20 UTC, a whole second; case times are offsets from it.
constexpr std::int64_t kBaseMs = 1'700'000'000'000;
TP at(std::int64_t ms) {
  return TP(std::chrono::milliseconds(kBaseMs + ms));
}
constexpr std::int64_t kBaseSec = kBaseMs / 1000;

// What a request stood for, as the content check will find it: a real
// change, a rewrite of the same bytes, a file removed, or a removed file
// written back as it was.
enum class Kind { Change, Same, Gone, Back };
using Bytes = watch::ReloadRequest::Bytes;
struct Req {
  TP at;
  Kind kind = Kind::Change;
  std::string path = "index.html";
  Bytes bytes = Bytes::Changing;
};

// The content check reduced to its outcome.
class FakeCheck {
 public:
  void saw(Kind k) {
    ++files_;
    if (k == Kind::Change) changed_ = true;
    if (k == Kind::Gone) ++gone_;
    if (k == Kind::Back) --gone_;
  }
  Verdict verdict(bool final) {
    if (gone_ > 0 && !final) return Verdict::GoneOnly;  // the files stay pending
    const bool any = changed_ || gone_ > 0;
    changed_ = false;
    gone_ = 0;
    files_ = 0;
    return any ? Verdict::Changed : Verdict::Same;
  }

 private:
  bool changed_ = false;
  int gone_ = 0;
  std::size_t files_ = 0;  // each request stands for another file

 public:
  std::size_t pending() const { return files_; }
};

// Drives Debounce as the refresh loop does, with hand-overs that take no
// time; gives the times at which messages go out.
std::vector<TP> simulate(const std::vector<Req>& requests, std::int64_t mark = 0) {
  Debounce d;
  FakeCheck check;
  Gathered gathered;
  std::vector<TP> sent;
  std::size_t next = 0;
  for (;;) {
    const auto due = d.due(mark, check.pending(), gathered.sheetsWritten());
    if (due && (next == requests.size() || *due <= requests[next].at)) {
      const Verdict v = check.verdict(d.finalCheck());
      d.checked(v, *due);
      if (v == Verdict::Same) gathered.clear();
      if (v == Verdict::Changed) {
        sent.push_back(*due);
        mark = unixSeconds(*due);
        d.handedOver();
        gathered.clear();
      }
      continue;
    }
    if (next == requests.size()) return sent;
    const Req& r = requests[next++];
    check.saw(r.kind);
    d.onRequest(r.at);
    watch::ReloadRequest req{r.path};
    req.bytes = r.bytes;
    gathered.add(req);
  }
}

std::vector<Req> changes(const std::vector<TP>& at) {
  std::vector<Req> v;
  for (TP t : at) v.push_back({t, Kind::Change});
  return v;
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

std::vector<Req> every(std::int64_t fromMs, std::int64_t toMs, std::int64_t stepMs,
                       Kind kind = Kind::Change) {
  std::vector<Req> v;
  for (std::int64_t t = fromMs; t <= toMs; t += stepMs) v.push_back({at(t), kind});
  return v;
}

// The requests of several phases in order; each Req in `marks` replaces the
// kind of the request at the same time.
std::vector<Req> phases(std::initializer_list<std::vector<Req>> parts,
                        std::initializer_list<Req> marks = {}) {
  std::vector<Req> v;
  for (const auto& p : parts) v.insert(v.end(), p.begin(), p.end());
  for (const Req& m : marks) {
    for (Req& r : v) {
      if (r.at == m.at) r.kind = m.kind;
    }
  }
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
  d.checked(Verdict::Changed, at(25));
  EXPECT_TRUE(d.pending());
  d.handedOver();
  EXPECT_FALSE(d.due(0));
}

TEST(Debounce, Table) {
  struct Case {
    const char* what;
    std::vector<Req> requests;
    std::vector<TP> want;
    std::int64_t mark = 0;
  };
  using K = Kind;
  const Case cases[] = {
      {"one save of several events: one message 20 ms after the last",
       changes({at(100), at(102), at(105)}),
       {at(125)}},
      {"twenty writes 2 ms apart: one message after the last", every(100, 138, 2), {at(158)}},
      {"two-phase build: static files rewritten as they were, a 200 ms pause, then the pages "
       "with the one that changed: one message after the last page",
       phases({every(100, 130, 2, K::Same), every(330, 340, 1, K::Same)}, {{at(336), K::Change}}),
       {at(360)}},
      {"two-phase build with pauses, changes in both phases: the first phase's change is not "
       "held back",
       phases({every(100, 130, 2), every(330, 340, 1)}),
       {at(150), at(1000)}},
      {"long build: 3 s of writes, two pages changed: one message after the last write",
       phases({every(0, 3000, 1, K::Same)}, {{at(500), K::Change}, {at(2500), K::Change}}),
       {at(3000) + kBuildQuiet}},
      {"a large build: 60 files, a pause of 50 ms while it renders, then its last files: one "
       "message after them",
       phases({every(100, 159, 1, K::Same), every(210, 220, 1, K::Same)}, {{at(130), K::Change}}),
       {at(220) + kBuildQuiet}},
      {"a steady stream of changes 10 ms apart for 15 s: checked every 10 s, and after the last",
       every(0, 15000, 10),
       {at(10000), at(15000) + kBuildQuiet}},
      {"a stream of rewrites of the same bytes gives nothing", every(0, 3000, 10, K::Same), {}},
      {"a change right after a message waits for the next second",
       changes({at(100), at(130)}),
       {at(120), at(1000)}},
      {"a folder cleaned, 2 s of rendering, everything written back with one page changed: one "
       "message after the last write",
       phases(
           {every(100, 120, 1, K::Gone), every(2100, 2120, 1, K::Back), {{at(2121), K::Change}}}),
       {at(2141)}},
      {"a folder cleaned and written back as it was: nothing",
       phases({every(100, 120, 1, K::Gone), every(2100, 2120, 1, K::Back)}),
       {}},
      {"a file removed for good: the message after the gone wait",
       {{at(100), K::Gone}},
       {at(100) + kGoneWait}},
      {"a file removed and another changed: the change waits for the removed one (a build that "
       "cleaned its folder is not done) until the gone wait has passed",
       {{at(100), K::Gone}, {at(1500), K::Change}},
       {at(1500) + kGoneWait}},
      {"a folder cleaned, a file that always differs written early, the rest written back later: "
       "one message after the last",
       phases({every(100, 120, 1, K::Gone), {{at(130), K::Change}}, every(900, 920, 1, K::Back)}),
       {at(940)}},
      {"a stylesheet saved in place (written, closed, its attributes set): one message the short "
       "quiet after the close",
       {{at(100), K::Change, "css/site.css"},
        {at(101), K::Change, "css/site.css", Bytes::Whole},
        {at(101), K::Same, "css/site.css", Bytes::Untouched}},
       {at(101) + kSheetQuiet}},
      {"two sheets written and closed in one breath: one message after the second",
       {{at(100), K::Change, "css/a.css"},
        {at(101), K::Change, "css/a.css", Bytes::Whole},
        {at(103), K::Change, "css/b.css"},
        {at(104), K::Change, "css/b.css", Bytes::Whole}},
       {at(104) + kSheetQuiet}},
      {"a sheet still open for writing: the usual quiet",
       {{at(100), K::Change, "css/site.css"}, {at(102), K::Change, "css/site.css"}},
       {at(122)}},
      {"two sheets written, one closed: the usual quiet",
       {{at(100), K::Change, "css/a.css"},
        {at(101), K::Change, "css/b.css"},
        {at(102), K::Change, "css/a.css", Bytes::Whole}},
       {at(122)}},
      {"a sheet closed, then a page within the short quiet: the usual quiet after the page",
       {{at(100), K::Change, "css/site.css"},
        {at(101), K::Change, "css/site.css", Bytes::Whole},
        {at(104), K::Change, "index.html", Bytes::Whole}},
       {at(124)}},
      {"a sheet closed, then a page after the short quiet: the sheet goes alone, the page in the "
       "next second",
       {{at(100), K::Change, "css/site.css"},
        {at(101), K::Change, "css/site.css", Bytes::Whole},
        {at(120), K::Change, "index.html", Bytes::Whole}},
       {at(101) + kSheetQuiet, at(1000)}},
      {"a page saved and closed: the usual quiet", {{at(100)}, {at(101), K::Change, "index.html", Bytes::Whole}}, {at(121)}},
      {"changes more than a second apart each reload",
       changes({at(100), at(1500), at(3100)}),
       {at(120), at(1520), at(3120)}},
      {"a request in the second of the last message waits for the next",
       changes({at(100)}),
       {at(1000)},
       kBaseSec},
      {"clock set back: waits until a later second than the mark",
       changes({at(100)}),
       {at(11000)},
       kBaseSec + 10},
      {"clock set back within a period restarts it at the new time",
       changes({at(5000), at(100)}),
       {at(120)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto sent = simulate(c.requests, c.mark);
    EXPECT_EQ(offsets(sent), offsets(c.want));
    // What holds for every case: a message after the last real change, never
    // two in one wall-clock second, none in the second of the initial mark.
    TP lastChange = TP::min();
    for (const Req& r : c.requests) {
      if (r.kind == K::Change) lastChange = r.at;  // in the order they came
    }
    if (lastChange != TP::min()) {
      ASSERT_FALSE(sent.empty());
      EXPECT_GT(sent.back(), lastChange);
    }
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

TEST(Debounce, SameClosesThePeriodAndGoneOnlyWaits) {
  Debounce d;
  d.onRequest(at(100));
  EXPECT_EQ(d.due(0), at(120));
  EXPECT_FALSE(d.finalCheck());
  d.checked(Verdict::GoneOnly, at(120));
  EXPECT_TRUE(d.finalCheck());
  EXPECT_EQ(d.due(0), at(100) + kGoneWait);
  d.onRequest(at(300));  // a write: check again once it settles
  EXPECT_FALSE(d.finalCheck());
  EXPECT_EQ(d.due(0), at(320));
  d.checked(Verdict::Same, at(320));
  EXPECT_FALSE(d.pending());
  EXPECT_FALSE(d.due(0));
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
  EXPECT_TRUE(eventually([&] { return ended_.load(); }, 10s));
}

TEST_F(RefreshLoop, ShutdownIsPromptWithNoPageAfterAChange) {
  ASSERT_TRUE(request());
  // Whether the loop still settles or already holds the message for a page,
  // it takes the notice.
  ASSERT_TRUE(stop());
  EXPECT_TRUE(eventually([&] { return ended_.load(); }, 10s));

  Server other;
  std::thread t([&] { other.refresh(); });
  util::selectUntil(deadline(), util::send(other.reload, watch::ReloadRequest{"index.html"}));
  ASSERT_TRUE(eventually([&] { return other.data.holding(); }, 10s));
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
  // Read before the save is handed over: the loop's quiet may start as soon
  // as it takes the last request, before this thread runs again; and a thread
  // held up between requests may see the loop close the period early, which
  // is a loaded machine, not a fault. The save takes microseconds.
  const auto save = test::TestClock::now();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(request());
  ASSERT_TRUE(eventually([&] { return seen->count() == 1; }, 10s));
  ASSERT_TRUE(stop());
  ASSERT_TRUE(eventually([&] { return ended_.load(); }, 10s));
  std::lock_guard lock(seen->mu);
  ASSERT_EQ(seen->at.size(), 1u);
  EXPECT_GE(seen->at[0] - save, kSettle - 1ms);  // steady and wall clock differ by a hair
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
    const auto start = test::TestClock::now();
    for (const char* p : {"css/a.css", "css/b.css", "css/a.css"})
      ASSERT_TRUE(util::selectUntil(deadline(), util::send(srv_.reload, watch::ReloadRequest{p})) ==
                  0);
    if (test::TestClock::now() - start < kSettle - 1ms) break;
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
