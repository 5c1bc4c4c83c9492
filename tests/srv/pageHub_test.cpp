#include "srv/pageHub.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/eventually.hpp"
#include "common/tempDir.hpp"
#include "log/log.hpp"
#include "srv/wsTestClient.hpp"

namespace lumo::srv {
namespace {

using namespace std::chrono_literals;
using lumo::test::eventually;

const WsMsg kMsg{10, "", ""};

// A page that records what is delivered to it.
struct Page {
  std::mutex mu;
  std::vector<std::shared_ptr<const std::string>> got;

  PageHub::Deliver deliver() {
    return [this](std::shared_ptr<const std::string> f) {
      std::lock_guard lock(mu);
      got.push_back(std::move(f));
    };
  }
  std::size_t count() {
    std::lock_guard lock(mu);
    return got.size();
  }
};

// Runs handOver on a thread of its own, as the refresh loop does.
struct HandOver {
  std::atomic<int> result{-1};
  std::thread t;
  HandOver(PageHub& hub, util::Chan<bool>& done, WsMsg plain = kMsg, WsMsg fine = kMsg)
      : t([&hub, &done, this, plain, fine] { result = hub.handOver(plain, fine, done) ? 1 : 0; }) {}
  ~HandOver() {
    if (t.joinable()) t.join();
  }
  bool finished() const { return result.load() != -1; }
};

TEST(PageHub, EveryConnectedPageGetsTheMessageOnce) {
  PageHub hub;
  util::Chan<bool> done;
  Page a, b;
  const auto ida = hub.join(a.deliver());
  hub.join(b.deliver());
  EXPECT_EQ(hub.size(), 2u);
  ASSERT_TRUE(hub.handOver(kMsg, done));
  ASSERT_EQ(a.count(), 1u);
  ASSERT_EQ(b.count(), 1u);
  EXPECT_EQ(*a.got[0], R"({"Cmd":10,"Value":"","Type":""})");
  EXPECT_EQ(a.got[0], b.got[0]);  // one shared payload

  hub.leave(ida);
  EXPECT_EQ(hub.size(), 1u);
  ASSERT_TRUE(hub.handOver(kMsg, done));
  EXPECT_EQ(a.count(), 1u);
  EXPECT_EQ(b.count(), 2u);
}

TEST(PageHub, WithNoPageTheMessageWaitsForTheNextToJoin) {
  PageHub hub;
  util::Chan<bool> done;
  Page gone;
  hub.leave(hub.join(gone.deliver()));  // a page that has left counts for nothing

  HandOver h(hub, done);
  ASSERT_TRUE(eventually([&] { return hub.holding(); }, 10s));
  EXPECT_FALSE(h.finished());
  Page first, second;
  hub.join(first.deliver());
  ASSERT_TRUE(eventually([&] { return h.finished(); }, 10s));
  EXPECT_EQ(h.result.load(), 1);
  EXPECT_FALSE(hub.holding());
  EXPECT_EQ(first.count(), 1u);

  hub.join(second.deliver());  // the held message went out once only
  EXPECT_EQ(second.count(), 0u);
  EXPECT_EQ(gone.count(), 0u);
}

TEST(PageHub, DoneWhileWaitingDropsTheMessage) {
  PageHub hub;
  util::Chan<bool> done;
  HandOver h(hub, done);
  ASSERT_TRUE(eventually([&] { return hub.holding(); }, 10s));
  ASSERT_EQ(
      util::selectUntil(wstest::TestClock::now() + std::chrono::seconds(10), util::send(done, true)),
      0);
  ASSERT_TRUE(eventually([&] { return h.finished(); }, 10s));
  EXPECT_EQ(h.result.load(), 0);
  EXPECT_FALSE(hub.holding());
  Page late;
  hub.join(late.deliver());
  EXPECT_EQ(late.count(), 0u);
}

// One hand-over, each page its own form: plain pages the 31 bytes whatever the
// capable ones get; a held message goes out in the joiner's form.
TEST(PageHub, EachPageGetsTheFormItAskedFor) {
  const WsMsg sheets = stylesheetsMsg({"css/site.css"});
  const std::string kPlain = R"({"Cmd":10,"Value":"","Type":""})";
  const std::string kSheets = R"({"Cmd":10,"Value":"/css/site.css","Type":"stylesheets"})";
  struct Case {
    const char* what;
    WsMsg fine;
    std::string plainGets;
    std::string capableGets;
  };
  const Case cases[] = {
      {"stylesheets changed", sheets, kPlain, kSheets},
      {"anything else changed", reloadMsg(), kPlain, kPlain},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PageHub hub;
    util::Chan<bool> done;
    Page plain, capable, plain2, capable2;
    hub.join(plain.deliver());
    hub.join(capable.deliver(), Accept::Stylesheets);
    hub.join(plain2.deliver(), Accept::Plain);
    hub.join(capable2.deliver(), Accept::Stylesheets);
    ASSERT_TRUE(hub.handOver(reloadMsg(), c.fine, done));
    for (Page* p : {&plain, &capable, &plain2, &capable2}) ASSERT_EQ(p->count(), 1u);
    EXPECT_EQ(*plain.got[0], c.plainGets);
    EXPECT_EQ(plain.got[0]->size(), 31u);
    EXPECT_EQ(*capable.got[0], c.capableGets);
    EXPECT_EQ(plain.got[0], plain2.got[0]);  // one shared payload per form
    EXPECT_EQ(capable.got[0], capable2.got[0]);

    for (Accept a : {Accept::Plain, Accept::Stylesheets}) {
      PageHub empty;
      HandOver held(empty, done, reloadMsg(), c.fine);
      ASSERT_TRUE(eventually([&] { return empty.holding(); }, 10s));
      Page late;
      empty.join(late.deliver(), a);
      ASSERT_TRUE(eventually([&] { return held.finished(); }, 10s));
      ASSERT_EQ(late.count(), 1u);
      EXPECT_EQ(*late.got[0], a == Accept::Plain ? c.plainGets : c.capableGets);
    }
  }
}

// Each of the four kinds of page gets its own form of one hand-over; kinds
// whose forms are equal share one payload.
TEST(PageHub, FormsByWhatEachPageTakes) {
  PageHub hub;
  util::Chan<bool> done;
  const Accept kinds[] = {Accept::Plain, Accept::Stylesheets, Accept::Files, Accept::All};
  Page pages[4];
  for (int i = 0; i < 4; ++i) hub.join(pages[i].deliver(), kinds[i]);
  ASSERT_TRUE(hub.handOver(
      [](Accept a) { return a.files ? filesMsg({"index.xml"}) : reloadMsg(); }, done));
  for (Page& p : pages) ASSERT_EQ(p.count(), 1u);
  EXPECT_EQ(*pages[0].got[0], R"({"Cmd":10,"Value":"","Type":""})");
  EXPECT_EQ(pages[1].got[0], pages[0].got[0]);
  EXPECT_EQ(*pages[2].got[0], R"({"Cmd":10,"Value":"/index.xml","Type":"files"})");
  EXPECT_EQ(pages[3].got[0], pages[2].got[0]);
}

TEST(CatchUp, Table) {
  struct Case {
    std::optional<std::int64_t> loaded, last, started;
    bool again;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, false},  // a site's own script, before any message
      {std::nullopt, 100, std::nullopt, false},           // a site's own script: as it always was
      {std::nullopt, 100, 50, false},                     // ... after a restart too
      {50, std::nullopt, std::nullopt, false},            // nothing has gone out yet
      {0, 100, std::nullopt, true},
      {99, 100, std::nullopt, true},    // served before the change, listening after
      {100, 100, std::nullopt, false},  // the same millisecond: after the change
      {101, 100, std::nullopt, false},
      {4102444800000, 100, std::nullopt, false},  // a clock far ahead
      {40, std::nullopt, 50, true},   // served by an earlier server: whatever it missed
      {40, 100, 50, true},
      {50, std::nullopt, 50, false},  // served by this one, nothing sent since
      {60, 100, 50, true},
      {100, 100, 50, false},
  };
  for (const Case& c : cases) {
    const CatchUp d = catchUp(c.loaded, c.last, c.started);
    EXPECT_EQ(d.again, c.again) << c.loaded.value_or(-1) << " " << c.last.value_or(-1) << " "
                                << c.started.value_or(-1);
    EXPECT_FALSE(d.why.empty());
  }
}

// A page served before this server started (the server was restarted while
// the page sat in a cache) is sent a reload when it joins, in every form,
// before or after the new server's first message; one served since is not.
TEST(PageHub, APageServedBeforeTheServerStartedIsReloaded) {
  const std::string kPlain = R"({"Cmd":10,"Value":"","Type":""})";
  const std::int64_t started = wallClockMs();
  PageHub hub(started);
  util::Chan<bool> done;
  for (Accept a : {Accept::Plain, Accept::All}) {
    Page old, fresh;
    const auto oldId = hub.join(old.deliver(), a, started - 1);
    const auto freshId = hub.join(fresh.deliver(), a, started);
    hub.leave(oldId);
    hub.leave(freshId);
    ASSERT_EQ(old.count(), 1u);
    EXPECT_EQ(*old.got[0], kPlain);
    EXPECT_EQ(fresh.count(), 0u);
  }
  Page there;
  hub.join(there.deliver(), Accept::All, started);
  ASSERT_TRUE(hub.handOver(
      [](Accept a) { return a.files ? filesMsg({"index.xml"}) : reloadMsg(); }, done));
  Page old;
  hub.join(old.deliver(), Accept::All, started - 1);
  ASSERT_EQ(old.count(), 1u);
  EXPECT_EQ(*old.got[0], kPlain);
}

std::int64_t wallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A page that joins after a message gets it at once, in its own form, when it
// says it was loaded before the message went out; pages that do not say
// (every site's own script) or were loaded later get nothing, and the pages
// that were there get nothing more.
TEST(PageHub, APageLoadedBeforeTheLastMessageGetsItWhenItJoins) {
  const std::string kPlain = R"({"Cmd":10,"Value":"","Type":""})";
  const std::string kFiles = R"({"Cmd":10,"Value":"/index.html","Type":"files"})";
  const auto formFor = [](Accept a) { return a.files ? filesMsg({"index.html"}) : reloadMsg(); };
  PageHub hub;
  util::Chan<bool> done;
  Page there;
  hub.join(there.deliver(), Accept::All, 0);
  const std::int64_t beforeIt = wallMs() - 1;
  ASSERT_TRUE(hub.handOver(formFor, done));
  const std::int64_t afterIt = wallMs();
  struct Case {
    const char* what;
    std::optional<std::int64_t> loaded;
    Accept accept;
    std::optional<std::string> gets;
  };
  const Case cases[] = {
      {"no load time", std::nullopt, Accept::Plain, std::nullopt},
      {"no load time, taking files", std::nullopt, Accept::All, std::nullopt},
      {"loaded before, taking files", beforeIt, Accept::All, kFiles},
      {"loaded before, taking files only", beforeIt, Accept::Files, kFiles},
      {"loaded before, taking stylesheets", beforeIt, Accept::Stylesheets, kPlain},
      {"loaded before, plain", beforeIt, Accept::Plain, kPlain},
      {"loaded long before", 0, Accept::All, kFiles},
      {"loaded after", afterIt, Accept::All, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Page late;
    const auto id = hub.join(late.deliver(), c.accept, c.loaded);
    ASSERT_EQ(late.count(), c.gets ? 1u : 0u);
    if (c.gets) {
      EXPECT_EQ(*late.got[0], *c.gets);
    }
    hub.leave(id);
  }
  EXPECT_EQ(there.count(), 1u);

  // The next message replaces it: a page loaded between the two gets the
  // second only.
  ASSERT_TRUE(eventually([&] { return wallMs() > afterIt; }, 10s));
  ASSERT_TRUE(hub.handOver(reloadMsg(), done));
  Page between;
  hub.join(between.deliver(), Accept::All, afterIt);
  ASSERT_EQ(between.count(), 1u);
  EXPECT_EQ(*between.got[0], kPlain);
}

// A page loaded before several messages is told all they named, in one
// message of the form it asked for; one loaded between them, the later ones.
TEST(PageHub, APageThatMissedSeveralMessagesIsToldAllOfThem) {
  auto named = [](std::initializer_list<const char*> paths) {
    Gathered g;
    for (const char* p : paths) g.add(watch::ReloadRequest{p});
    return g;
  };
  PageHub hub;
  util::Chan<bool> done;
  Page there;
  hub.join(there.deliver(), Accept::All, 0);
  const std::int64_t beforeAll = wallMs() - 1;
  ASSERT_TRUE(hub.handOver(named({"css/site.css"}), done));
  const std::int64_t between = wallMs();
  ASSERT_TRUE(eventually([&] { return wallMs() > between; }, 10s));
  ASSERT_TRUE(hub.handOver(named({"other.html"}), done));
  struct Case {
    const char* what;
    std::int64_t loaded;
    Accept accept;
    std::string gets;
  };
  const Case cases[] = {
      {"before both, taking files", beforeAll, Accept::All,
       R"({"Cmd":10,"Value":"/css/site.css\n/other.html","Type":"files"})"},
      {"before both, taking stylesheets only: not all sheets", beforeAll, Accept::Stylesheets,
       R"({"Cmd":10,"Value":"","Type":""})"},
      {"between them", between, Accept::All, R"({"Cmd":10,"Value":"/other.html","Type":"files"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Page late;
    const auto id = hub.join(late.deliver(), c.accept, c.loaded);
    ASSERT_EQ(late.count(), 1u);
    EXPECT_EQ(*late.got[0], c.gets);
    hub.leave(id);
  }
  // A message given as it is (no names) makes the cover a plain reload,
  // whatever named message comes after it; a page loaded after it is told
  // only what came later.
  ASSERT_TRUE(eventually([&] { return wallMs() > between + 1; }, 10s));
  ASSERT_TRUE(hub.handOver(reloadMsg(), done));
  const std::int64_t afterPlain = wallMs();
  ASSERT_TRUE(eventually([&] { return wallMs() > afterPlain; }, 10s));
  ASSERT_TRUE(hub.handOver(named({"next.html"}), done));
  Page late;
  hub.join(late.deliver(), Accept::All, beforeAll);
  ASSERT_EQ(late.count(), 1u);
  EXPECT_EQ(*late.got[0], R"({"Cmd":10,"Value":"","Type":""})");
  Page later;
  hub.join(later.deliver(), Accept::All, afterPlain);
  ASSERT_EQ(later.count(), 1u);
  EXPECT_EQ(*later.got[0], R"({"Cmd":10,"Value":"/next.html","Type":"files"})");
}

// The Debug log says which pages got the last message again, and why the
// others did not.
TEST(PageHub, CatchUpsAreLoggedWithTheirReason) {
  lumo::test::TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string logFile = dir / "debug.log";
  ASSERT_FALSE(log::File(logFile));
  log::Levels(log::kDebug, log::kNone);
  PageHub hub;
  util::Chan<bool> done;
  Page a, b;
  hub.join(a.deliver(), Accept::All, 5);  // before any message
  ASSERT_TRUE(hub.handOver(reloadMsg(), done));
  hub.join(b.deliver(), Accept::All, 7);
  log::Levels(log::kInfo, log::kWarn);
  log::File("");
  std::ifstream in(logFile);
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(text.find("Page loaded at 5 ms joined; nothing to send again: no message has gone out"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Page loaded at 7 ms joined after 1 message(s), the last of "),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(" ms: sent it again"), std::string::npos) << text;
  EXPECT_EQ(b.count(), 1u);
}

// With no page connected the message is held: the first page to join gets it
// once, whatever it says, and later pages loaded before it get it again; a
// message withdrawn at shutdown never went out, and nobody gets it.
TEST(PageHub, AHeldMessageIsTheLastOneToo) {
  PageHub hub;
  util::Chan<bool> done;
  const std::int64_t beforeIt = wallMs() - 1;
  {
    HandOver h(hub, done);
    ASSERT_TRUE(eventually([&] { return hub.holding(); }, 10s));
    Page first, second, fresh;
    hub.join(first.deliver(), Accept::All, beforeIt);
    ASSERT_TRUE(eventually([&] { return h.finished(); }, 10s));
    EXPECT_EQ(first.count(), 1u);
    hub.join(second.deliver(), Accept::All, beforeIt);
    EXPECT_EQ(second.count(), 1u);
    hub.join(fresh.deliver(), Accept::All, wallMs());
    EXPECT_EQ(fresh.count(), 0u);
  }
  PageHub empty;
  HandOver h(empty, done);
  ASSERT_TRUE(eventually([&] { return empty.holding(); }, 10s));
  ASSERT_EQ(
      util::selectUntil(wstest::TestClock::now() + std::chrono::seconds(10), util::send(done, true)),
      0);
  ASSERT_TRUE(eventually([&] { return h.finished(); }, 10s));
  Page late;
  empty.join(late.deliver(), Accept::All, 0);
  EXPECT_EQ(late.count(), 0u);
}

// Pages come and go on other threads while messages are handed over: a page
// that stays connected throughout gets every message exactly once.
TEST(PageHub, ConcurrentJoinsAndLeaves) {
  PageHub hub;
  util::Chan<bool> done;
  Page steady;
  hub.join(steady.deliver());
  std::atomic<bool> stop{false};
  std::vector<std::thread> churn;
  for (int i = 0; i < 3; ++i) {
    churn.emplace_back([&] {
      while (!stop) {
        // A delivery copied out before leave() may still come: the page's
        // state is shared with it, as a connection's is.
        auto seen = std::make_shared<std::atomic<int>>(0);
        const auto id = hub.join([seen](std::shared_ptr<const std::string>) { ++*seen; });
        hub.leave(id);
      }
    });
  }
  constexpr int kMessages = 500;
  for (int i = 0; i < kMessages; ++i) ASSERT_TRUE(hub.handOver(kMsg, done));
  stop = true;
  for (auto& t : churn) t.join();
  EXPECT_EQ(steady.count(), std::size_t(kMessages));
}

}  // namespace
}  // namespace lumo::srv
