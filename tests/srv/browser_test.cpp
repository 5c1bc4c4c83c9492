/*
 * Follows an address from its cleaning to the program started with it. The Windows half compares
 * argument lists and command lines as plain data and starts nothing, so it needs no Windows to
 * run. The Linux half launches for real: a recorder script stands where the browser would be and
 * leaves its arguments and environment in files, which the tests then await. Those tests change
 * PATH and other variables of the whole process through guards, and they check that no child
 * process remains after a launch, whether it worked or failed.
 */
#include "srv/browser.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/tempDir.hpp"
#include "srv/siteServer.hpp"
#include "util/commandLine.hpp"
#include "util/startRecorder.hpp"

namespace lumo::srv {
namespace {

namespace fs = std::filesystem;
using test::awaitFile;
using test::EnvGuard;
using test::expectedEnv;
using test::LeakyParent;
using test::noChildLeft;
using test::recorderOnPath;
using test::TempDir;
using test::writeFile;
using test::writeRecorder;
using util::windowsCommandLine;

TEST(Replacer, LeftToRightWithoutOverlaps) {
  // A match is consumed before the search goes on: in "aaa" the first two letters become "b" and
  // the single "a" left over stays, giving "ba". Inserted text is not searched again, or the "&"
  // within "^&" would match without end.
  const struct {
    const char *from, *to, *in, *out;
  } cases[] = {
      {"localhost", "127.0.0.1", "localhost:7010", "127.0.0.1:7010"},
      {"localhost", "127.0.0.1", "localhostlocalhost", "127.0.0.1127.0.0.1"},
      {"localhost", "127.0.0.1", "localhos", "localhos"},
      {"&", "^&", "a&b&&c", "a^&b^&^&c"},
      {"aa", "b", "aaa", "ba"},
      {"&", "^&", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Replacer(c.from, c.to).replace(c.in), c.out) << c.in;
  EXPECT_EQ(ptrnLoc().replace("http://localhost/"), "http://127.0.0.1/");
  EXPECT_EQ(ptrnAmp().replace("a&b"), "a^&b");
}

TEST(CleanUri, Addresses) {
  // Any scheme but https comes out as http, and a text without one is read as starting with its
  // host. An address without slashes after the scheme keeps that form, so "mailto:" turns into a
  // bare "http:". A path alone has an empty host, hence the three slashes. Each "&" gets a "^"
  // before it, which keeps the Windows command interpreter from ending the command there:
  // "a=1&b=2&c" becomes "a=1^&b=2^&c".
  const struct {
    const char *in, *out;
  } cases[] = {
      {"127.0.0.1:7010", "http://127.0.0.1:7010"},
      {"localhost:7010", "http://127.0.0.1:7010"},
      {"http://localhost:7010/", "http://127.0.0.1:7010/"},
      {"http://127.0.0.1:7010", "http://127.0.0.1:7010"},
      {"https://example.com/a/b", "https://example.com/a/b"},
      {"HTTPS://example.com", "https://example.com"},
      {"ftp://example.com/f", "http://example.com/f"},
      {"ws://127.0.0.1:7010/wsReload", "http://127.0.0.1:7010/wsReload"},
      {"mailto:someone@example.com", "http:someone@example.com"},
      {"example.com/p", "http://example.com/p"},
      {"//example.com:8080/p", "http://example.com:8080/p"},
      {"/only/a/path", "http:///only/a/path"},
      {"http://h/p?a=1&b=2", "http://h/p?a=1^&b=2"},
      {"127.0.0.1:7010/?a=1&b=2&c", "http://127.0.0.1:7010/?a=1^&b=2^&c"},
      {"http://[::1]:7010/", "http://[::1]:7010/"},
  };
  for (const auto& c : cases) {
    const BrowserAddress a = cleanUri(c.in);
    EXPECT_FALSE(a.error) << c.in << ": " << a.error.message();
    EXPECT_EQ(a.text, c.out) << c.in;
  }
}

TEST(CleanUri, TextsThatDoNotParse) {
  for (const char* in : {":7010", ":", "://x", "http://h/a b", "http://h:7x/", "a\nb"}) {
    EXPECT_TRUE(cleanUri(in).error) << in;
  }
  // Only this message is pinned; the Browse test with an empty host expects the same one.
  EXPECT_EQ(cleanUri(":7010").error.message(), "missing protocol scheme");
}

TEST(DllPath, FromSystemRoot) {
  // The root is cleaned before the rest is appended, so "C:\Windows\.\..\WINNT" shrinks to
  // "C:\WINNT". A bare "C:" gets no backslash after it: that would turn a path relative to the
  // drive's current directory into one from its root. An unset root gives the same relative path
  // as an empty one.
  const struct {
    const char* root;  // null: unset
    const char* path;
  } cases[] = {
      {"C:\\Windows", "C:\\Windows\\System32\\rundll32.exe"},
      {"C:\\Windows\\", "C:\\Windows\\System32\\rundll32.exe"},
      {"C:/Windows/", "C:\\Windows\\System32\\rundll32.exe"},
      {"C:\\Windows\\.\\..\\WINNT", "C:\\WINNT\\System32\\rundll32.exe"},
      {"C:\\", "C:\\System32\\rundll32.exe"},
      {"C:", "C:System32\\rundll32.exe"},
      {"\\\\server\\share\\win", "\\\\server\\share\\win\\System32\\rundll32.exe"},
      {".", "System32\\rundll32.exe"},
      {"", "System32\\rundll32.exe"},
      {nullptr, "System32\\rundll32.exe"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dllPath(c.root), c.path) << (c.root ? c.root : "(unset)");
  }
}

TEST(WindowsLaunch, DefaultHandler) {
  const auto args =
      defaultLaunchArgs("C:\\Windows\\System32\\rundll32.exe", "http://127.0.0.1:7010");
  const std::vector<std::string> want = {"C:\\Windows\\System32\\rundll32.exe",
                                         "url.dll,FileProtocolHandler", "http://127.0.0.1:7010"};
  EXPECT_EQ(args, want);
  EXPECT_EQ(
      windowsCommandLine(args),
      "C:\\Windows\\System32\\rundll32.exe url.dll,FileProtocolHandler http://127.0.0.1:7010");
  EXPECT_EQ(windowsCommandLine(defaultLaunchArgs(dllPath(nullptr), "http://h/?a=1^&b=2")),
            "System32\\rundll32.exe url.dll,FileProtocolHandler http://h/?a=1^&b=2");
}

TEST(WindowsLaunch, NamedBrowserThroughTheCommandInterpreter) {
  const auto args = clientLaunchArgs("firefox", "http://127.0.0.1:7010");
  // The empty argument is the window title for "start", which takes its first quoted argument as
  // one. Without it, a browser path that needs quotes would be read as the title and not be
  // started.
  const std::vector<std::string> want = {"cmd", "/C",      "start",
                                         "",    "firefox", "http://127.0.0.1:7010"};
  EXPECT_EQ(args, want);
  EXPECT_EQ(windowsCommandLine(args), "cmd /C start \"\" firefox http://127.0.0.1:7010");
  // Only the path is quoted, because it holds spaces; the address goes in bare, with "^" guarding
  // its "&".
  EXPECT_EQ(windowsCommandLine(clientLaunchArgs("C:\\Program Files\\Mozilla Firefox\\firefox.exe",
                                                "http://h/?a=1^&b=2")),
            "cmd /C start \"\" \"C:\\Program Files\\Mozilla Firefox\\firefox.exe\" "
            "http://h/?a=1^&b=2");
}

TEST(WindowsLaunch, ClientOrAbsoluteDefaultHandler) {
  const std::string address = "http://127.0.0.1:7010";
  const std::string handler = "C:\\Windows\\System32\\rundll32.exe";
  const auto named = windowsLaunch(address, "firefox", handler);
  EXPECT_FALSE(named.error);
  EXPECT_EQ(named.argv, clientLaunchArgs("firefox", address));
  const auto byDefault = windowsLaunch(address, "", handler);
  EXPECT_FALSE(byDefault.error);
  EXPECT_EQ(byDefault.argv, defaultLaunchArgs(handler, address));
  // A relative handler would be looked up in the site's folder; a named
  // client is still started.
  for (const char* root : {static_cast<const char*>(nullptr), "Windows", "C:", "C:Windows"}) {
    const auto relative = windowsLaunch(address, "", dllPath(root));
    EXPECT_EQ(relative.error.message(),
              "program path is relative to the working directory; not started")
        << (root ? root : "(unset)");
    EXPECT_TRUE(relative.argv.empty());
    // The same relative handler does no harm here, as a named client never uses it.
    EXPECT_FALSE(windowsLaunch(address, "firefox", dllPath(root)).error);
  }
}

// ---- The launch on Linux ----

TEST(Browse, StartsXdgOpenFromPathWithTheAddress) {
  // Makes sure that a child found after the launch comes from this test and not from an earlier
  // one.
  ASSERT_TRUE(noChildLeft());
  TempDir tmp;
  ASSERT_FALSE(tmp.path().empty());
  EnvGuard path("PATH", recorderOnPath(tmp.path(), "xdg-open"));
  EnvGuard mark("LUMO_BROWSER_MARK", "inherited");

  std::error_code ec;
  {
    LeakyParent leaky;
    ec = NewServer("")->Browse();
  }
  ASSERT_FALSE(ec) << ec.message();
  // Asked before the recorder's files are awaited: the started program must not remain a child of
  // this process, even if it is still running.
  EXPECT_TRUE(noChildLeft());
  EXPECT_EQ(awaitFile(tmp.path() / "args"), "http://127.0.0.1:7010\n");
  EXPECT_EQ(awaitFile(tmp.path() / "env"), expectedEnv("inherited"));
}

TEST(Browse, StartsTheNamedClientWithTheAddress) {
  TempDir tmp;
  ASSERT_FALSE(tmp.path().empty());
  fs::create_directory(tmp.path() / "bin");
  // The space in the name shows that the client is passed on as one word and not split as a shell
  // would do it. It is given by its full path, so PATH can stay as it is.
  writeRecorder(tmp.path() / "bin" / "my browser", tmp.path());
  EnvGuard mark("LUMO_BROWSER_MARK", "client");

  auto server = NewServer("site");
  server->host = "localhost";
  const std::error_code ec = server->BrowseWith((tmp.path() / "bin" / "my browser").string());
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_TRUE(noChildLeft());
  EXPECT_EQ(awaitFile(tmp.path() / "args"), "http://127.0.0.1:7010\n");
  EXPECT_EQ(awaitFile(tmp.path() / "env"), expectedEnv("client"));
}

TEST(Browse, FailedStartsComeBackAsErrors) {
  TempDir tmp;
  ASSERT_FALSE(tmp.path().empty());
  const fs::path empty = tmp.path() / "empty";
  fs::create_directory(empty);
  // Readable but without execute permission, unlike the next two files, which may be executed and
  // fail only when the kernel looks at their content.
  writeFile(tmp.path() / "notExecutable", "#!/bin/sh\n", fs::perms::owner_read);
  writeFile(tmp.path() / "garbage", "not a program\n", fs::perms::owner_all);
  writeFile(tmp.path() / "badInterpreter", "#!/nonexistent/sh\n", fs::perms::owner_all);
  // An empty directory as the whole PATH hides any xdg-open installed on the machine, so the first
  // two rows fail everywhere.
  EnvGuard path("PATH", empty.string());
  auto server = NewServer("");

  // An empty client means the default, xdg-open. A file of unknown format must come back as an
  // error and not be handed to a shell, as execvp would do. For a missing interpreter the kernel
  // reports "no such file" although the script itself exists.
  const struct {
    const char* what;
    std::string client;
    std::errc want;
  } cases[] = {
      {"no xdg-open on PATH", "", std::errc::no_such_file_or_directory},
      {"no such client on PATH", "noSuchBrowser", std::errc::no_such_file_or_directory},
      {"no such file", (tmp.path() / "missing").string(), std::errc::no_such_file_or_directory},
      {"not executable", (tmp.path() / "notExecutable").string(), std::errc::permission_denied},
      {"a directory", empty.string(), std::errc::permission_denied},
      {"exec fails: no format", (tmp.path() / "garbage").string(),
       std::errc::executable_format_error},
      {"exec fails: no interpreter", (tmp.path() / "badInterpreter").string(),
       std::errc::no_such_file_or_directory},
  };
  for (const auto& c : cases) {
    const std::error_code ec = server->BrowseWith(c.client);
    EXPECT_EQ(ec, c.want) << c.what << ": " << ec.message();
    // A failed start must clean up after itself too; a child left by one row would also spoil the
    // check in the next.
    EXPECT_TRUE(noChildLeft()) << c.what;
  }
}

TEST(Browse, AnAddressThatDoesNotParseStartsNothing) {
  auto server = NewServer("");
  // With no host before the port, the address fails to parse, and the error is returned before any
  // program is started.
  server->host = "";
  EXPECT_EQ(server->Browse().message(), "missing protocol scheme");
  EXPECT_TRUE(noChildLeft());
}

}  // namespace
}  // namespace lumo::srv
