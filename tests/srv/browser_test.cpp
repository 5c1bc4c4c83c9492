#include "srv/browser.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/eventually.hpp"
#include "common/tempDir.hpp"
#include "srv/siteServer.hpp"

namespace lumo::srv {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

TEST(Replacer, LeftToRightWithoutOverlaps) {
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
  EXPECT_EQ(cleanUri(":7010").error.message(), "missing protocol scheme");
}

TEST(DllPath, FromSystemRoot) {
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
  const std::vector<std::string> want = {"cmd", "/C",      "start",
                                         "",    "firefox", "http://127.0.0.1:7010"};
  EXPECT_EQ(args, want);
  EXPECT_EQ(windowsCommandLine(args), "cmd /C start \"\" firefox http://127.0.0.1:7010");
  EXPECT_EQ(windowsCommandLine(clientLaunchArgs("C:\\Program Files\\Mozilla Firefox\\firefox.exe",
                                                "http://h/?a=1^&b=2")),
            "cmd /C start \"\" \"C:\\Program Files\\Mozilla Firefox\\firefox.exe\" "
            "http://h/?a=1^&b=2");
}

// Splits a command line by the rules of CommandLineToArgvW for the
// arguments after the program name.
std::vector<std::string> splitLikeWindows(const std::string& line) {
  std::vector<std::string> out;
  std::size_t i = 0;
  const std::size_t n = line.size();
  while (i < n) {
    while (i < n && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i == n) break;
    std::string arg;
    bool quoted = false;
    while (i < n && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
      if (line[i] == '\\') {
        std::size_t k = 0;
        while (i < n && line[i] == '\\') ++k, ++i;
        if (i < n && line[i] == '"') {
          arg.append(k / 2, '\\');
          if (k % 2 == 1) {
            arg += '"';
            ++i;
          }
        } else {
          arg.append(k, '\\');
        }
      } else if (line[i] == '"') {
        if (quoted && i + 1 < n && line[i + 1] == '"') {
          arg += '"';
          i += 2;
        } else {
          quoted = !quoted;
          ++i;
        }
      } else {
        arg += line[i++];
      }
    }
    out.push_back(arg);
  }
  return out;
}

TEST(WindowsCommandLine, QuotingRoundTrips) {
  const struct {
    const char *arg, *quoted;
  } cases[] = {
      {"", "\"\""},
      {"plain", "plain"},
      {"C:\\dir\\x.exe", "C:\\dir\\x.exe"},
      {"a b", "\"a b\""},
      {"a\tb", "\"a\tb\""},
      {"a\"b", "a\\\"b"},
      {"a\\\"b", "a\\\\\\\"b"},
      {"dir with\\", "\"dir with\\\\\""},
      {"\\\\srv\\share", "\\\\srv\\share"},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(windowsCommandLine({c.arg}), c.quoted) << c.arg;
    const std::vector<std::string> args = {"prog", c.arg, "next"};
    const auto back = splitLikeWindows(windowsCommandLine(args));
    EXPECT_EQ(back, args) << c.arg;
  }
}

// ---- The launch on Linux ----


// Sets an environment variable for one test and restores it afterwards.
class EnvGuard {
 public:
  EnvGuard(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~EnvGuard() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

void writeFile(const fs::path& p, const std::string& text, fs::perms perms) {
  std::ofstream(p, std::ios::binary) << text;
  fs::permissions(p, perms);
}

// A program that records what it was started with into dir: "args" (one
// argument a line) and "env" (its standard streams, whether descriptor 77 is
// open, its blocked and ignored signals, whether it leads its own session,
// its working directory and LUMO_BROWSER_MARK).
void writeRecorder(const fs::path& program, const fs::path& dir) {
  writeFile(program,
            "#!/bin/sh\n"
            "d='" +
                dir.string() +
                "'\n"
                "fds=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2)\n"
                "if [ -e /proc/$$/fd/77 ]; then leak=open; else leak=closed; fi\n"
                "sig=$(grep -E '^Sig(Blk|Ign):' /proc/$$/status)\n"
                "if [ \"$(cut -d' ' -f6 /proc/$$/stat)\" = \"$$\" ]; then sess=own; else "
                "sess=shared; fi\n"
                "printf '%s\\n' \"$fds\" \"$leak\" \"$sig\" \"$sess\" \"$(pwd -P)\" "
                "\"${LUMO_BROWSER_MARK-unset}\" > \"$d/env.tmp\"\n"
                "mv \"$d/env.tmp\" \"$d/env\"\n"
                "printf '%s\\n' \"$@\" > \"$d/args.tmp\"\n"
                "mv \"$d/args.tmp\" \"$d/args\"\n",
            fs::perms::owner_all);
}

// Waits (bounded) until path exists, then gives its content.
std::optional<std::string> awaitFile(const fs::path& path) {
  if (!test::eventually([&] { return fs::exists(path); }, std::chrono::seconds(20))) {
    return std::nullopt;
  }
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// True when this process has no child left, running or zombie.
bool noChildLeft() {
  int status = 0;
  return ::waitpid(-1, &status, WNOHANG) < 0 && errno == ECHILD;
}

std::string currentDir() {
  std::error_code ec;
  return fs::canonical(fs::current_path(ec), ec).string();
}

std::string expectedEnv(const std::string& mark) {
  return "/dev/null\n/dev/null\n/dev/null\nclosed\n"
         "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n"
         "own\n" +
         currentDir() + "\n" + mark + "\n";
}

// Opens descriptor 77 without close-on-exec, blocks SIGUSR1 and ignores
// SIGUSR2 while a launch runs: none of it may reach the started program.
class LeakyParent {
 public:
  LeakyParent() {
    const int fd = ::open("/dev/null", O_RDONLY);
    ::dup2(fd, 77);
    ::close(fd);
    sigset_t s;
    sigemptyset(&s);
    sigaddset(&s, SIGUSR1);
    ::pthread_sigmask(SIG_BLOCK, &s, &oldMask_);
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    ::sigaction(SIGUSR2, &ign, &oldUsr2_);
  }
  ~LeakyParent() {
    ::close(77);
    ::pthread_sigmask(SIG_SETMASK, &oldMask_, nullptr);
    ::sigaction(SIGUSR2, &oldUsr2_, nullptr);
  }
  LeakyParent(const LeakyParent&) = delete;
  LeakyParent& operator=(const LeakyParent&) = delete;

 private:
  sigset_t oldMask_;
  struct sigaction oldUsr2_ {};
};

TEST(Browse, StartsXdgOpenFromPathWithTheAddress) {
  ASSERT_TRUE(noChildLeft());
  TempDir tmp;
  ASSERT_FALSE(tmp.path().empty());
  fs::create_directory(tmp.path() / "bin");
  writeRecorder(tmp.path() / "bin" / "xdg-open", tmp.path());
  const char* oldPath = std::getenv("PATH");
  EnvGuard path("PATH",
                (tmp.path() / "bin").string() + ":" + (oldPath ? oldPath : "/usr/bin:/bin"));
  EnvGuard mark("LUMO_BROWSER_MARK", "inherited");

  std::error_code ec;
  {
    LeakyParent leaky;
    ec = NewServer("")->Browse();
  }
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_TRUE(noChildLeft());
  EXPECT_EQ(awaitFile(tmp.path() / "args"), "http://127.0.0.1:7010\n");
  EXPECT_EQ(awaitFile(tmp.path() / "env"), expectedEnv("inherited"));
}

TEST(Browse, StartsTheNamedClientWithTheAddress) {
  TempDir tmp;
  ASSERT_FALSE(tmp.path().empty());
  fs::create_directory(tmp.path() / "bin");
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
  writeFile(tmp.path() / "notExecutable", "#!/bin/sh\n", fs::perms::owner_read);
  writeFile(tmp.path() / "garbage", "not a program\n", fs::perms::owner_all);
  writeFile(tmp.path() / "badInterpreter", "#!/nonexistent/sh\n", fs::perms::owner_all);
  EnvGuard path("PATH", empty.string());
  auto server = NewServer("");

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
    EXPECT_TRUE(noChildLeft()) << c.what;
  }
}

TEST(Browse, AnAddressThatDoesNotParseStartsNothing) {
  auto server = NewServer("");
  server->host = "";
  EXPECT_EQ(server->Browse().message(), "missing protocol scheme");
  EXPECT_TRUE(noChildLeft());
}

TEST(Browse, RelativePathEntriesAreNotSearched) {
  // A program in the working directory (the site's folder) must not be found
  // through an empty or "." entry of PATH. Checked in a child so the test's
  // own working directory stays as it is.
  TempDir tmp;
  ASSERT_FALSE(tmp.path().empty());
  writeRecorder(tmp.path() / "xdg-open", tmp.path());
  const std::string dir = tmp.path().string();
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(dir.c_str()) != 0 || ::setenv("PATH", ".::bin", 1) != 0) ::_exit(3);
    const auto ec = startDetached({"xdg-open", "http://127.0.0.1:7010"});
    ::_exit(ec == std::errc::no_such_file_or_directory ? 0 : 1);
  }
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(fs::exists(tmp.path() / "args"));
}

}  // namespace
}  // namespace lumo::srv
