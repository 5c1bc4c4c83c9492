#include "watch/contentCheck.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "common/tempDir.hpp"
#include "watch/tempTree.hpp"

namespace lumo::watch {
namespace {

namespace fs = std::filesystem;
using lumo::test::TempDir;

void put(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Each case starts from a site whose files the last reload showed (the
// check has seen them change once), then does what a tool does on disk and
// tells the check what the events named.
TEST(ContentCheck, Table) {
  struct Case {
    const char* what;
    std::function<void(const std::string& root, ContentCheck& c)> act;
    Verdict want;
    Verdict wantFinal;  // the same asked with final (files gone for good)
  };
  const Case cases[] = {
      {"a page rewritten with the same bytes",
       [](auto& r, auto& c) {
         put(r + "/index.html", "<p>one</p>");
         c.touched(r + "/index.html");
       },
       Verdict::Same, Verdict::Same},
      {"a page with other bytes",
       [](auto& r, auto& c) {
         put(r + "/index.html", "<p>two</p>");
         c.touched(r + "/index.html");
       },
       Verdict::Changed, Verdict::Changed},
      {"same size, other bytes",
       [](auto& r, auto& c) {
         put(r + "/index.html", "<p>ONE</p>");
         c.touched(r + "/index.html");
       },
       Verdict::Changed, Verdict::Changed},
      {"a stylesheet removed and copied anew as it was",
       [](auto& r, auto& c) {
         fs::remove(r + "/css/site.css");
         c.touched(r + "/css/site.css", true);
         put(r + "/css/site.css", "body{}");
         c.touched(r + "/css/site.css");
       },
       Verdict::Same, Verdict::Same},
      {"a stylesheet removed and not back yet",
       [](auto& r, auto& c) {
         fs::remove(r + "/css/site.css");
         c.touched(r + "/css/site.css", true);
       },
       Verdict::GoneOnly, Verdict::Changed},
      {"a folder cleaned, a changed page back, the stylesheet not yet",
       [](auto& r, auto& c) {
         fs::remove_all(r + "/css");
         c.touched(r + "/css/site.css", true);
         fs::remove(r + "/index.html");
         c.touched(r + "/index.html", true);
         put(r + "/index.html", "<p>two</p>");
         c.touched(r + "/index.html");
       },
       Verdict::GoneOnly, Verdict::Changed},
      {"a sync deletes one file of several and changes a page: gone for good",
       [](auto& r, auto& c) {
         fs::remove(r + "/js/app.js");
         c.touched(r + "/js/app.js", true);
         put(r + "/index.html", "<p>two</p>");
         c.touched(r + "/index.html");
         put(r + "/css/site.css", "body{}");
         c.touched(r + "/css/site.css");
       },
       Verdict::Changed, Verdict::Changed},
      {"a folder cleaned, most written back as they were, a page not yet",
       [](auto& r, auto& c) {
         for (const char* f : {"/index.html", "/css/site.css", "/js/app.js"}) {
           fs::remove(r + f);
           c.touched(r + f, true);
         }
         put(r + "/css/site.css", "body{}");
         c.touched(r + "/css/site.css");
         put(r + "/js/app.js", "x()");
         c.touched(r + "/js/app.js");
       },
       Verdict::GoneOnly, Verdict::Changed},
      {"a stylesheet copied anew, made but not yet written",
       [](auto& r, auto& c) {
         fs::remove(r + "/css/site.css");
         c.touched(r + "/css/site.css", true);
         put(r + "/css/site.css", "");
         c.touched(r + "/css/site.css");
       },
       Verdict::GoneOnly, Verdict::Changed},
      {"a new page",
       [](auto& r, auto& c) {
         put(r + "/new.html", "<p>new</p>");
         c.touched(r + "/new.html");
       },
       Verdict::Changed, Verdict::Changed},
      {"a temp file renamed over a page, same bytes",
       [](auto& r, auto& c) {
         put(r + "/.index.tmp", "<p>one</p>");
         c.touched(r + "/.index.tmp");
         fs::rename(r + "/.index.tmp", r + "/index.html");
         c.touched(r + "/.index.tmp", true);
         c.touched(r + "/index.html");
       },
       Verdict::Same, Verdict::Same},
      {"a folder removed and written back as it was",
       [](auto& r, auto& c) {
         fs::remove_all(r + "/css");
         c.touched(r + "/css/site.css", true);
         put(r + "/css/site.css", "body{}");
         c.touchedTree(r + "/css");
       },
       Verdict::Same, Verdict::Same},
      {"a folder moved away",
       [](auto& r, auto& c) {
         fs::rename(r + "/css", r + "/../css-away");
         c.movedAway(r + "/css");
       },
       Verdict::Changed, Verdict::Changed},
      {"a temp file the last reload saw, renamed over the page",
       [](auto& r, auto& c) {
         put(r + "/.index.tmp", "<p>one</p>");
         c.touched(r + "/.index.tmp");
         ASSERT_EQ(c.verdict(false), Verdict::Changed);
         put(r + "/.index.tmp", "<p>two</p>");
         fs::rename(r + "/.index.tmp", r + "/index.html");
         c.touched(r + "/.index.tmp", true, true);
         c.touched(r + "/index.html");
       },
       Verdict::Changed, Verdict::Changed},
      {"a new folder with a file",
       [](auto& r, auto& c) {
         put(r + "/news/today.html", "<p>news</p>");
         c.touchedTree(r + "/news");
       },
       Verdict::Changed, Verdict::Changed},
      {"a page a request found missing is written back as it was",
       [](auto& r, auto& c) {
         c.seenMissing(r + "/index.html");
         put(r + "/index.html", "<p>one</p>");
         c.touched(r + "/index.html");
       },
       Verdict::Changed, Verdict::Changed},
      {"events were lost", [](auto&, auto& c) { c.everything(); }, Verdict::Changed,
       Verdict::Changed},
      {"a temp file made and removed",
       [](auto& r, auto& c) {
         put(r + "/4913", "");
         c.touched(r + "/4913");
         fs::remove(r + "/4913");
         c.touched(r + "/4913", true);
       },
       Verdict::Same, Verdict::Same},
      {"a file of unknown bytes removed (never seen before)",
       [](auto& r, auto& c) {
         fs::remove(r + "/js/app.js");
         c.touched(r + "/js/app.js", true);
       },
       Verdict::GoneOnly, Verdict::Changed},
  };
  for (const bool final : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (final ? " (final)" : ""));
      TempDir tmp;
      const std::string root = tmp / "site";
      put(root + "/index.html", "<p>one</p>");
      put(root + "/css/site.css", "body{}");
      put(root + "/js/app.js", "x()");
      ContentCheck check;
      // What the last reload showed (js/app.js never changed, so unknown).
      check.touched(root + "/index.html");
      check.touched(root + "/css/site.css");
      ASSERT_EQ(check.verdict(false), Verdict::Changed);  // unknown before: a change
      ASSERT_EQ(check.verdict(false), Verdict::Same);     // nothing touched since
      c.act(root, check);
      EXPECT_EQ(check.verdict(final), final ? c.wantFinal : c.want);
    }
  }
}

TEST(ContentCheck, GoneOnlyKeepsWaitingAndChangedSetsTheNewBaseline) {
  TempDir tmp;
  const std::string page = tmp / "page.html";
  put(page, "a");
  ContentCheck check;
  check.touched(page);
  ASSERT_EQ(check.verdict(false), Verdict::Changed);
  fs::remove(page);
  check.touched(page, true);
  EXPECT_EQ(check.verdict(false), Verdict::GoneOnly);
  EXPECT_EQ(check.verdict(false), Verdict::GoneOnly);  // still remembered
  put(page, "a");
  check.touched(page);
  EXPECT_EQ(check.verdict(false), Verdict::Same);
  // Other bytes become what the next verdict compares with.
  put(page, "b");
  check.touched(page);
  EXPECT_EQ(check.verdict(false), Verdict::Changed);
  put(page, "b");
  check.touched(page);
  EXPECT_EQ(check.verdict(false), Verdict::Same);
  // Gone for good: afterwards the file is unknown, and its return is new.
  fs::remove(page);
  check.touched(page, true);
  EXPECT_EQ(check.verdict(true), Verdict::Changed);
  put(page, "b");
  check.touched(page);
  EXPECT_EQ(check.verdict(false), Verdict::Changed);
}

TEST(Fingerprint, BytesForSmallFilesIdentityForLargeOnes) {
  TempDir tmp;
  const std::string a = tmp / "a", b = tmp / "b", big = tmp / "big";
  put(a, "same");
  put(b, "same");
  EXPECT_EQ(fingerprintOf(a), fingerprintOf(b));
  EXPECT_EQ(fingerprintOf(tmp / "none").kind, Fingerprint::Kind::Missing);
  EXPECT_EQ(fingerprintOf(tmp.path()).kind, Fingerprint::Kind::Dir);
  put(big, std::string(kHashLimit + 1, 'x'));
  const Fingerprint before = fingerprintOf(big);
  EXPECT_EQ(before.size, kHashLimit + 1);
  // Rewritten with the same bytes: a large file is not read, so it counts.
  fs::remove(big);
  put(big, std::string(kHashLimit + 1, 'x'));
  EXPECT_NE(fingerprintOf(big), before);
}

// Files read in several pieces: one byte anywhere tells them apart, at every
// length around the hash's stripes and pieces.
TEST(Fingerprint, OneByteAnywhereDiffers) {
  TempDir tmp;
  const std::string a = tmp / "a", b = tmp / "b";
  for (std::size_t size : {std::size_t{1}, std::size_t{7}, std::size_t{31}, std::size_t{33},
                           std::size_t{256 * 1024}, std::size_t{256 * 1024 + 5},
                           std::size_t{600 * 1024}}) {
    SCOPED_TRACE(size);
    std::string text(size, 'a');
    for (std::size_t i = 0; i < size; ++i) text[i] = char('a' + i * 7 % 26);
    put(a, text);
    put(b, text);
    ASSERT_EQ(fingerprintOf(a), fingerprintOf(b));
    for (std::size_t at : {std::size_t{0}, size / 2, size - 1}) {
      std::string other = text;
      other[at] = '#';
      put(b, other);
      EXPECT_NE(fingerprintOf(a), fingerprintOf(b)) << "at " << at;
    }
  }
}

// A verdict names what changed under the root, so that a page can tell whether
// it shows any of it: not the files rewritten as they were.
TEST(ContentCheck, ChangesNameTheFilesThatDiffer) {
  TempDir tmp;
  const std::string root = tmp / "site";
  for (const char* f : {"/index.html", "/about.html", "/gone.html", "/css/site.css"})
    put(root + f, f);
  ContentCheck check;
  check.setRoot(root);
  for (const char* f : {"/index.html", "/about.html", "/gone.html", "/css/site.css"})
    check.touched(root + f);
  ASSERT_EQ(check.verdict(false), Verdict::Changed);

  // A build: everything written again, one page edited, one removed, a new
  // folder with a page.
  for (const char* f : {"/index.html", "/css/site.css"}) {
    put(root + f, f);
    check.touched(root + f);
  }
  put(root + "/about.html", "edited");
  check.touched(root + "/about.html");
  fs::remove(root + "/gone.html");
  check.touched(root + "/gone.html", true);
  put(root + "/posts/new.html", "new");
  check.touchedTree(root + "/posts");
  Changes changes;
  changes.paths = {"stale"};
  ASSERT_EQ(check.verdict(true, &changes), Verdict::Changed);
  EXPECT_FALSE(changes.unknown);
  EXPECT_EQ(changes.paths, (std::vector<std::string>{"about.html", "gone.html", "posts/new.html"}));

  // Lost events cannot be named.
  check.everything();
  ASSERT_EQ(check.verdict(false, &changes), Verdict::Changed);
  EXPECT_TRUE(changes.unknown);
}

}  // namespace
}  // namespace lumo::watch
