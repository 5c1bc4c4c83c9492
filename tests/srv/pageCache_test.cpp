#include "srv/pageCache.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "common/tempDir.hpp"

namespace lumo::srv {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;

TEST(Keepable, OnlyAFileUnchangedForLongerThanAnyClockTick) {
  const auto now = system_clock::time_point(std::chrono::seconds(1'000'000));
  const std::int64_t nowNs = 1'000'000LL * 1'000'000'000;
  const std::int64_t settled = nowNs - 3'000'000'000LL;
  struct Case {
    const char* name;
    std::int64_t mtime;
    std::int64_t ctime;
    bool keep;
  };
  const Case cases[] = {
      {"changed just now", nowNs, nowNs, false},
      {"changed a second ago", nowNs - 1'000'000'000, nowNs - 1'000'000'000, false},
      {"changed one tick short of settled", settled + 1, settled + 1, false},
      {"changed exactly settled ago", settled, settled, true},
      {"changed an hour ago", nowNs - 3'600'000'000'000, nowNs - 3'600'000'000'000, true},
      // touch -d sets the data time into the past; the inode time says when.
      {"mtime set back, inode changed now", settled - 1, nowNs, false},
      {"mtime set into the future", nowNs + 1'000'000'000, settled - 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileStamp st;
    st.mtimeNs = c.mtime;
    st.ctimeNs = c.ctime;
    EXPECT_EQ(keepable(st, now).keep, c.keep && kKeepsPages);
  }
}

class PageCacheTest : public ::testing::Test {
 public:
  void SetUp() override {
    if (!kKeepsPages) GTEST_SKIP() << "pages are not kept on this platform";
    ASSERT_TRUE(dir.ok());
  }

  std::string write(const std::string& name, const std::string& text) {
    const std::string path = dir / name;
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    return path;
  }
  static struct stat statOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st;
  }
  static KeptPage bytes(std::string text) {
    KeptPage p;
    p.bytes = std::move(text);
    return p;
  }
  // Rewrites path with text until its inode time has moved on: a write in
  // the same tick as the last one leaves it as it was.
  static void rewriteLater(const std::string& path, const std::string& text) {
    const struct stat before = statOf(path);
    for (int i = 0; i < 2000; ++i) {
      std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
      if (!(FileStamp::of(statOf(path)) == FileStamp::of(before))) return;
      std::this_thread::sleep_for(1ms);
    }
    FAIL() << "the inode time never moved";
  }

  test::TempDir dir;
  // The cache believes every file settled: what a request a while after the
  // last write sees.
  PageCache::Clock later = [] { return system_clock::now() + 10s; };
};

TEST_F(PageCacheTest, KeptUntilTheFileChangesInAnyWay) {
  struct Change {
    const char* name;
    void (*apply)(PageCacheTest& t, const std::string& path);
  };
  const Change changes[] = {
      {"rewritten with other bytes of the same size",
       [](PageCacheTest&, const std::string& p) { rewriteLater(p, "<body>B</body>"); }},
      {"replaced by a rename",
       [](PageCacheTest& t, const std::string& p) {
         const std::string tmp = t.write("tmp.html", "<body>A</body>");
         ASSERT_EQ(std::rename(tmp.c_str(), p.c_str()), 0);
       }},
      {"its permissions changed",
       [](PageCacheTest&, const std::string& p) {
         const struct stat before = statOf(p);
         for (int i = 0; i < 2000 && FileStamp::of(statOf(p)) == FileStamp::of(before); ++i) {
           ASSERT_EQ(::chmod(p.c_str(), (i % 2 == 0) ? 0600 : 0644), 0);
           std::this_thread::sleep_for(1ms);
         }
       }},
      {"grown", [](PageCacheTest& t, const std::string&) { t.write("page.html", "<body>AA</body>"); }},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.name);
    PageCache cache({}, later);
    const std::string path = write("page.html", "<body>A</body>");
    const auto kept = cache.keep(path, statOf(path), bytes("<body>A</body>"));
    ASSERT_TRUE(kept.page);
    EXPECT_EQ(kept.why.substr(0, 5), "kept:");
    ASSERT_TRUE(cache.holds(path));
    auto hit = cache.find(path, statOf(path));
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->bytes, "<body>A</body>");

    c.apply(*this, path);
    EXPECT_FALSE(cache.find(path, statOf(path)));
    EXPECT_FALSE(cache.holds(path)) << "forgotten once found changed";
    EXPECT_EQ(hit->bytes, "<body>A</body>") << "an answer keeps what it got";
    EXPECT_EQ(cache.hits(), 1u);
  }
}

TEST_F(PageCacheTest, NothingKeptThatCouldHideALaterWrite) {
  // The real clock: the file was written just now, and a write in the same
  // tick would leave its status as it is.
  PageCache fresh;
  const std::string path = write("fresh.html", "<body>x</body>");
  EXPECT_FALSE(fresh.wouldKeep(statOf(path)));
  EXPECT_EQ(fresh.keep(path, statOf(path), bytes("<body>x</body>")).why.substr(0, 9), "not kept:");
  EXPECT_FALSE(fresh.holds(path));

  PageCache cache({}, later);
  // Bytes that do not match the status they were read after: torn.
  EXPECT_EQ(cache.keep(path, statOf(path), bytes("<body>x")).why,
            "not kept: it changed while it was read");
  EXPECT_FALSE(cache.holds(path));
  // A directory where the page was.
  ASSERT_TRUE(cache.keep(path, statOf(path), bytes("<body>x</body>")).page);
  EXPECT_FALSE(cache.find(path, statOf(dir.path().string())));
}

TEST_F(PageCacheTest, LimitsForgetThePagesUsedLongestAgo) {
  PageCache cache({.bytes = 20, .pages = 2, .large = 1u << 20}, later);
  const std::string a = write("a.html", "aaaaaaaa");  // 8 bytes each
  const std::string b = write("b.html", "bbbbbbbb");
  const std::string c = write("c.html", "cccccccc");
  const std::string big = write("big.html", std::string(21, 'x'));
  ASSERT_TRUE(cache.keep(a, statOf(a), bytes("aaaaaaaa")).page);
  ASSERT_TRUE(cache.keep(b, statOf(b), bytes("bbbbbbbb")).page);
  ASSERT_TRUE(cache.find(a, statOf(a)));  // b is now the one used longest ago
  cache.keep(c, statOf(c), bytes("cccccccc"));
  EXPECT_TRUE(cache.holds(a));
  EXPECT_FALSE(cache.holds(b));
  EXPECT_TRUE(cache.holds(c));
  EXPECT_EQ(cache.pagesKept(), 2u);

  EXPECT_EQ(cache.keep(big, statOf(big), bytes(std::string(21, 'x'))).why, "not kept: too large");
  EXPECT_TRUE(cache.holds(a) && cache.holds(c)) << "a page too large makes no room";

  // A large page is kept as its open file: only its tail counts.
  std::string largeText(64, 'y');
  largeText.append("</body>");
  const std::string large = write("large.html", largeText);
  KeptPage open;
  open.fd = util::Fd(::open(large.c_str(), O_RDONLY));
  open.at = 64;
  open.tail = "</body>";
  ASSERT_TRUE(cache.keep(large, statOf(large), std::move(open)).page);
  EXPECT_TRUE(cache.holds(large));
  EXPECT_EQ(cache.pagesKept(), 2u);
}

}  // namespace
}  // namespace lumo::srv
