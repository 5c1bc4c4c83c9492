/*
 * Puts files into a test site, asks a running server for them over HTTP and checks the status,
 * headers and body of the answers. The suite's setup writes the common files, starts the server
 * once and records the date it should report for d.txt; the tests then share that site and server,
 * and those that need other files add them under names of their own. Most send one request with
 * fetch, while the tests about connection reuse and backed-up output drive a RawClient with
 * several requests at once.
 */
#include "httpd/fileServer.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <random>
#include <thread>

#include "httpd/httpRules.hpp"
#include "common/unprivileged.hpp"
#include "httpd/testHttp.hpp"

namespace lumo::httpd {
namespace {

using test::fetch;
using test::get;

// Expected on errors and 304 as well as on full and partial answers.
const std::string kNoCache = "no-cache, must-revalidate";
// The content makes offsets easy to read: bytes 0 to 9 are their own digits, and 'a' stands at
// offset 10, so bytes 10-12 are "abc".
const std::string kDigits = "0123456789abcdefghij";  // 20 bytes

class FileServer : public test::SiteSuite<FileServer, test::StubServer> {
 protected:
  static void SetUpTestSuite() {
    site().put("d.txt", kDigits);
    site().put("data.unknownext", "plain words here\n");
    // The length is given because the text starts with a zero byte, where a plain C string would
    // end: 4 control bytes and 6 letters make 10.
    site().put("blob.unknownext", std::string("\0\1\2\3binary", 10));
    startServer();
    struct stat st {};
    ::stat((site().root() / "d.txt").c_str(), &st);
    // The header carries whole seconds, so the nanoseconds of the write time are left out here.
    lastModified_ = httpDate(st.st_mtim.tv_sec);
  }

  // Static because SetUpTestSuite is static and runs once, before the first test of the suite.
  static std::string lastModified_;
};
std::string FileServer::lastModified_;

struct Case {
  std::string name;
  // Each header line brings its own CRLF.
  std::string extra;  // request headers
  int status;
  std::vector<std::pair<std::string, std::string>> want;
  std::vector<std::string> absent;
  // Unset leaves the body unchecked, whereas an empty string would demand an empty body.
  std::optional<std::string> body;
};

TEST_F(FileServer, ConditionsAndRanges) {
  const std::string size = std::to_string(kDigits.size());
  // With 20 bytes, "-3" starts at 20 - 3 = 17 and "18-" covers the last two. A start of 100 lies
  // past the end, so the answer is 416 and names just the size. The 1994 date is older than the
  // file: for If-Range this drops the range and sends the whole file with 200, and for
  // If-Unmodified-Since it fails the request.
  const std::vector<Case> cases = {
      {"whole file",
       "",
       200,
       {{"Content-Length", size},
        {"Accept-Ranges", "bytes"},
        {"Cache-Control", kNoCache},
        {"Last-Modified", lastModified_},
        {"Content-Type", "text/plain; charset=utf-8"}},
       {},
       kDigits},
      {"If-Modified-Since equal: 304",
       "If-Modified-Since: " + lastModified_ + "\r\n",
       304,
       {{"Cache-Control", kNoCache}, {"Last-Modified", lastModified_}},
       {"Content-Type", "Content-Length"},
       std::nullopt},
      {"If-Modified-Since older: 200",
       "If-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT\r\n",
       200,
       {},
       {},
       kDigits},
      {"If-Unmodified-Since older: 412",
       "If-Unmodified-Since: Sun, 06 Nov 1994 08:49:37 GMT\r\n",
       412,
       {{"Cache-Control", kNoCache}},
       {},
       std::nullopt},
      {"single range",
       "Range: bytes=2-5\r\n",
       206,
       {{"Content-Range", "bytes 2-5/" + size},
        {"Content-Length", "4"},
        {"Cache-Control", kNoCache}},
       {},
       "2345"},
      {"suffix range",
       "Range: bytes=-3\r\n",
       206,
       {{"Content-Range", "bytes 17-19/" + size}},
       {},
       "hij"},
      {"open range",
       "Range: bytes=18-\r\n",
       206,
       {{"Content-Range", "bytes 18-19/" + size}},
       {},
       "ij"},
      {"unsatisfiable",
       "Range: bytes=100-200\r\n",
       416,
       {{"Content-Range", "bytes */" + size}, {"Cache-Control", kNoCache}},
       {},
       std::nullopt},
      {"If-Range older: whole file",
       "Range: bytes=2-5\r\nIf-Range: Sun, 06 Nov 1994 08:49:37 GMT\r\n",
       200,
       {},
       {},
       kDigits},
      {"If-Range current: range",
       "Range: bytes=2-5\r\nIf-Range: " + lastModified_ + "\r\n",
       206,
       {},
       {},
       "2345"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = fetch(port(), get("/d.txt", c.extra));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    for (const auto& [h, v] : c.want) EXPECT_EQ(r->get(h), v) << h;
    for (const auto& h : c.absent) EXPECT_FALSE(r->has(h)) << h;
    if (c.body) {
      EXPECT_EQ(r->body, *c.body);
    }
  }
}

// Sets a file's modification time to sec.nsec.
void setMtime(const std::filesystem::path& p, std::int64_t sec, long nsec) {
  // The first entry is the access time and the second the modification time; both get the same
  // value. ASSERT_EQ returns from the function it stands in, so this helper has to return void.
  const timespec times[2] = {{sec, nsec}, {sec, nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

// A generator empties a stylesheet and fills it again within one second: the
// browser that holds the empty copy must get the full one.
TEST_F(FileServer, RewriteWithinTheSameSecondIsNotAnswered304) {
  const auto css = site().root() / "same-second.css";
  // Both versions are pinned to this second and differ in nanoseconds, 100 and 200, so the result
  // does not depend on how fast the test runs.
  constexpr std::int64_t kSec = 1'700'000'000;
  site().put("same-second.css", "");
  // Has to follow put, since writing the file sets its modification time anew.
  setMtime(css, kSec, 100);
  auto first = fetch(port(), get("/same-second.css"));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  const std::string tag = first->get("ETag");
  const std::string date = first->get("Last-Modified");
  EXPECT_EQ(date, httpDate(kSec));
  // The tag's form: device, inode, size and write time as stat gives them.
  struct stat st {};
  ASSERT_EQ(::stat(css.c_str(), &st), 0);
  ASSERT_EQ(tag, fileETag(st.st_dev, st.st_ino, 0, kSec, 100));

  site().put("same-second.css", "body{color:red}");
  setMtime(css, kSec, 200);
  // The date still matches and would give 304 by itself; the tag no longer does, and it has to
  // decide.
  const std::string both = "If-None-Match: " + tag + "\r\nIf-Modified-Since: " + date + "\r\n";
  auto second = fetch(port(), get("/same-second.css", both));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 200);
  EXPECT_EQ(second->body, "body{color:red}");
  EXPECT_EQ(second->get("Last-Modified"), date);
  const std::string newTag = second->get("ETag");
  EXPECT_NE(newTag, tag);

  // Unchanged since: 304, with the tag and the no-cache header.
  auto third = fetch(port(), get("/same-second.css", "If-None-Match: " + newTag + "\r\n"));
  ASSERT_TRUE(third);
  EXPECT_EQ(third->status, 304);
  EXPECT_EQ(third->get("ETag"), newTag);
  EXPECT_EQ(third->get("Cache-Control"), kNoCache);
  EXPECT_FALSE(third->has("Content-Length"));
  // The date alone still gives the specified 304.
  auto byDate = fetch(port(), get("/same-second.css", "If-Modified-Since: " + date + "\r\n"));
  ASSERT_TRUE(byDate);
  EXPECT_EQ(byDate->status, 304);
}

TEST_F(FileServer, SeveralRangesAsMultipart) {
  auto r = fetch(port(), get("/d.txt", "Range: bytes=0-1,10-12\r\n"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 206);
  const std::string ct = r->get("Content-Type");
  const std::string prefix = "multipart/byteranges; boundary=";
  // rfind with position 0 looks at the start of the string alone, so this is a prefix test.
  ASSERT_EQ(ct.rfind(prefix, 0), 0u) << ct;
  // The server picks the boundary, so it is taken from the header and used to build the expected
  // body.
  const std::string b = ct.substr(prefix.size());
  const std::string want = "--" + b +
                           "\r\nContent-Range: bytes 0-1/20\r\nContent-Type: text/plain; " +
                           "charset=utf-8\r\n\r\n01\r\n--" + b +
                           "\r\nContent-Range: bytes 10-12/20\r\nContent-Type: text/plain; " +
                           "charset=utf-8\r\n\r\nabc\r\n--" + b + "--\r\n";
  EXPECT_EQ(r->body, want);
  // The length counts the boundaries and part headers too, not just the 2 + 3 bytes asked for.
  EXPECT_EQ(r->get("Content-Length"), std::to_string(want.size()));
}

TEST_F(FileServer, MediaTypeByExtensionElseSniffed) {
  // Neither file has a known extension, so the type has to come from the content: plain words in
  // one, a zero byte and control characters in the other.
  const std::pair<std::string, std::string> cases[] = {
      {"/data.unknownext", "text/plain; charset=utf-8"},
      {"/blob.unknownext", "application/octet-stream"},
  };
  for (const auto& [target, want] : cases) {
    auto r = fetch(port(), get(target));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->get("Content-Type"), want) << target;
  }
}

TEST_F(FileServer, HeadHasLengthButNoBody) {
  test::RawClient c(port());
  // Both requests go out on one connection. Had the HEAD answer carried a body, those bytes would
  // stand before the next status line and spoil the second read.
  ASSERT_TRUE(
      c.send("HEAD /d.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" + get("/d.txt", "Range: bytes=0-0\r\n")));
  // The argument marks an answer to HEAD, whose Content-Length of 20 is not followed by 20 bytes.
  auto head = c.read(true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->get("Content-Length"), "20");
  auto next = c.read();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 206);
  EXPECT_EQ(next->body, "0");
}

// A file big enough to need many socket writes arrives whole and unchanged.
TEST_F(FileServer, LargeFileStreamedIntact) {
  // The extra 123 bytes keep the size, 6291579, from being a multiple of a power-of-two block, so
  // the last chunk is a partial one.
  std::string big(6 * 1024 * 1024 + 123, '\0');
  std::mt19937 rng(7);
  for (auto& ch : big) ch = static_cast<char>(rng());
  site().put("big.bin", big);
  auto r = fetch(port(), get("/big.bin"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->get("Content-Length"), std::to_string(big.size()));
  EXPECT_TRUE(r->body == big);
  EXPECT_TRUE(site().read("big.bin") == big);

  // The connection goes on after a large body: the next answer follows it.
  {
    test::RawClient client(port());
    ASSERT_TRUE(client.send(get("/big.bin") + get("/d.txt")));
    auto first = client.read();
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->body == big);
    auto second = client.read();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->body, kDigits);
  }

  // A client that goes away mid-transfer ends only its own request.
  {
    test::RawClient gone(port());
    ASSERT_TRUE(gone.send(get("/big.bin")));
  }
  auto after = fetch(port(), get("/d.txt"));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body, kDigits);
}

// Small files go out copied in with their header; when the socket takes only
// part of that, the rest of the body must still follow, byte for byte.
TEST_F(FileServer, SmallFilesBackedUpArriveWhole) {
  const std::string small = std::string(4000, 's') + "end";
  const std::string tiny = "tiny\n";
  site().put("backup/small.css", small);
  site().put("backup/tiny.css", tiny);
  constexpr int kPipelined = 3000;  // about 12 MB of answers: more than the socket buffers hold
  test::RawClient slow(port());
  std::string requests;
  // Even answers are the 4003-byte file and odd ones the 5-byte file, so a lost, repeated or
  // swapped answer shows at its index.
  for (int i = 0; i < kPipelined; ++i)
    requests += get(i % 2 ? "/backup/tiny.css" : "/backup/small.css");
  ASSERT_TRUE(slow.send(requests));
  // Reading starts after the output has backed up; reading sooner could drain the socket and leave
  // the partial write untested.
  ASSERT_TRUE(slow.waitBackedUp());
  for (int i = 0; i < kPipelined; ++i) {
    auto r = slow.read();
    ASSERT_TRUE(r) << i;
    ASSERT_EQ(r->status, 200) << i;
    ASSERT_TRUE(r->body == (i % 2 ? tiny : small)) << "answer " << i << " differs";
  }
}

TEST_F(FileServer, SpecialFilesAreRefusedNotBlocking) {
  const auto fifo = site().root() / "pipe.dat";
  // Opening a FIFO for reading normally waits for a writer, and none comes here. Mode 0600 lets
  // the owner read it, so the 403 is due to the kind of file and not its permissions.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto r = fetch(port(), get("/pipe.dat"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403);
  EXPECT_EQ(r->body, "403 Forbidden\n");
  EXPECT_EQ(r->get("Cache-Control"), kNoCache);
}

TEST_F(FileServer, UnreadableFileIsForbidden) {
  // Root may read a file whatever its permission bits say, so the test runs itself again as an
  // unprivileged user. The string must match this suite and test name.
  if (::geteuid() == 0) {
    const auto run = test::rerunAsNobody("FileServer.UnreadableFileIsForbidden");
    EXPECT_TRUE(run.ok) << run.output;
    return;
  }
  site().put("locked.txt", "x");
  std::filesystem::permissions(site().root() / "locked.txt", std::filesystem::perms::none);
  auto r = fetch(port(), get("/locked.txt"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403);
  EXPECT_EQ(r->body, "403 Forbidden\n");
  EXPECT_EQ(r->get("Cache-Control"), kNoCache);
}

}  // namespace
}  // namespace lumo::httpd
