/*
 * Runs the notifier against real directories and checks the events that come out of it. Each test
 * makes a temp directory, adds it, changes files, and then takes events from the stream until one
 * fits or a deadline passes. Events taken on the way are dropped, so the order of the waits
 * matters. Names are compared as text with forward slashes.
 */
#include "watch/notifier.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <string>

namespace lumo::watch {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A fresh directory under the temp folder, removed at the end.
class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = fs::temp_directory_path() / ("lumo-notify-" + std::to_string(rd()));
    fs::create_directories(path_);
  }
  // The error_code overload keeps a failed removal from throwing out of a destructor. Tests
  // declare the notifier after the directory, so it is released before this runs.
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  // generic_string gives forward slashes, so tests can append "/page.html" and compare the result
  // with event names.
  std::string str() const { return path_.generic_string(); }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

void writeFile(const fs::path& p, const std::string& text) {
  // Append mode creates the file on the first call and changes it on the second, which the create
  // and write rows rely on. The temporary stream closes at the end of the statement.
  std::ofstream(p, std::ios::binary | std::ios::app) << text;
}

std::shared_ptr<Notifier> make() {
  auto created = Notifier::create();
  EXPECT_FALSE(created.err) << created.err.message();
  return created.notifier;
}

// Takes events until one matches or a generous deadline passes. Wine may
// drop one event of a burst, so tests wait for one match, not a sequence.
std::optional<NotifyEvent> nextMatching(Notifier& n,
                                        const std::function<bool(const NotifyEvent&)>& match) {
  // One deadline covers the whole wait, so a run of events that do not match cannot extend it.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    std::optional<NotifyEvent> ev;
    // Index 0 is the receive; another result means the deadline passed. A receive that leaves ev
    // empty means the stream has ended.
    if (util::selectUntil(deadline, util::recv(n.events(), ev)) != 0 || !ev) return std::nullopt;
    if (match(*ev)) return ev;
  }
}

TEST(NotifierWin, ReportsEachKindOfChangeWithItsBits) {
  TempDir dir;
  auto n = make();
  ASSERT_TRUE(n);
  ASSERT_FALSE(n->add(dir.str()));
  const std::string file = dir.str() + "/page.html";
  const std::string moved = dir.str() + "/moved.html";
  struct Case {
    const char* what;
    std::function<void()> change;
    std::string name;
    std::uint32_t op;
  };
  // The rows share one directory and build on each other, so their order is fixed. "rename in"
  // does nothing itself: it waits for the second half of the rename made by the row before.
  const Case cases[] = {
      {"create", [&] { writeFile(file, "a"); }, file, kOpCreate},
      {"write", [&] { writeFile(file, "b"); }, file, kOpWrite},
      {"rename away", [&] { fs::rename(file, moved); }, file, kOpRename},
      {"rename in", [] {}, moved, kOpCreate},
      {"remove", [&] { fs::remove(moved); }, moved, kOpRemove},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.change();
    auto ev = nextMatching(
        *n, [&](const NotifyEvent& e) { return e.name == c.name && (e.op & c.op) == c.op; });
    ASSERT_TRUE(ev) << "no event for " << c.name;
    EXPECT_FALSE(ev->isDir);
  }
  n->close();
}

TEST(NotifierWin, WatchesOneDirectoryNotDeeper) {
  TempDir dir;
  fs::create_directories(dir / "sub");
  auto n = make();
  ASSERT_TRUE(n);
  ASSERT_FALSE(n->add(dir.str()));
  writeFile(dir / "sub" / "inner.txt", "x");  // not reported: sub is not added
  fs::create_directories(dir / "new");
  // Had sub been watched too, the create of inner.txt would have come first and failed the name
  // check below.
  auto ev = nextMatching(*n, [&](const NotifyEvent& e) { return e.op & kOpCreate; });
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->name, dir.str() + "/new");
  EXPECT_TRUE(ev->isDir);

  ASSERT_FALSE(n->add(dir.str() + "/sub"));
  writeFile(dir / "sub" / "later.txt", "y");
  EXPECT_TRUE(nextMatching(
      *n, [&](const NotifyEvent& e) { return e.name == dir.str() + "/sub/later.txt"; }));
  EXPECT_EQ(n->watched(), (std::vector<std::string>{dir.str(), dir.str() + "/sub"}));
  n->remove(dir.str() + "/sub");
  EXPECT_EQ(n->watched(), std::vector<std::string>{dir.str()});
  n->close();
}

TEST(NotifierWin, AddFailsForMissingDirectoryAndAfterClose) {
  TempDir dir;
  auto n = make();
  ASSERT_TRUE(n);
  EXPECT_EQ(n->add(dir.str() + "/missing"), std::errc::no_such_file_or_directory);
  n->close();
  n->close();  // closing again does nothing
  EXPECT_TRUE(n->closed());
  EXPECT_EQ(n->add(dir.str()), std::errc::operation_canceled);
  std::optional<NotifyEvent> ev;
  // Result 0 with ev still empty tells an ended stream from one that is merely silent, which would
  // run into the deadline.
  EXPECT_EQ(util::selectUntil(std::chrono::steady_clock::now() + 5s, util::recv(n->events(), ev)),
            0);
  EXPECT_FALSE(ev);  // the stream has ended
}

}  // namespace
}  // namespace lumo::watch
