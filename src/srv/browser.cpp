#include "srv/browser.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cstdlib>

#include "srv/siteServer.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace lumo::srv {

namespace {

enum class BrowserErrc { missingScheme = 1, badAuthority, relativeProgram };

class BrowserCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "lumo.browser"; }
  std::string message(int ev) const override {
    switch (static_cast<BrowserErrc>(ev)) {
      case BrowserErrc::missingScheme:
        return "missing protocol scheme";
      case BrowserErrc::badAuthority:
        return "invalid host or port";
      case BrowserErrc::relativeProgram:
        return "program path is relative to the working directory; not started";
    }
    return "unknown browser launch error";
  }
};

std::error_code makeError(BrowserErrc e) {
  static const BrowserCategory category;
  return {static_cast<int>(e), category};
}

// A scheme is a letter followed by letters, digits, "+", "-" or ".", then
// ":". Gives the scheme's length, 0 when the text has none, or -1 when the
// text begins with ":" (a scheme that is missing).
int schemeLength(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) return 0;
      continue;
    }
    if (c == ':') return i == 0 ? -1 : static_cast<int>(i);
    return 0;
  }
  return 0;
}

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// RFC 3986 section 3.3: after an authority the path is empty or begins with
// "/". Boost.URL 1.81 lets "h:7x/" through as host "h", port "7" and path
// "x/", so a bad port is caught here.
bool pathFitsAuthority(const boost::urls::url_view& u) {
  return !u.has_authority() || u.encoded_path().empty() || u.encoded_path().starts_with("/");
}

// Parses text as a URL reference and gives it the scheme "http" or "https".
BrowserAddress withWebScheme(const std::string& text) {
  const int scheme = schemeLength(text);
  if (scheme < 0) return {"", makeError(BrowserErrc::missingScheme)};
  if (scheme > 0) {
    auto r = boost::urls::parse_uri(text);
    if (!r) return {"", r.error()};
    if (!pathFitsAuthority(*r)) return {"", makeError(BrowserErrc::badAuthority)};
    boost::urls::url u(*r);
    u.set_scheme(asciiLower(u.scheme()) == "https" ? "https" : "http");
    return {std::string(u.buffer()), {}};
  }
  // Without a scheme the whole text is a relative reference; once it has the
  // scheme, a leading path segment such as "127.0.0.1:7010" is written after
  // "//", so it is read as the authority it stands for.
  std::string ref = text;
  if (!ref.empty() && ref.front() != '?' && ref.front() != '#' && !ref.starts_with("//")) {
    ref.insert(0, "//");
  }
  auto r = boost::urls::parse_relative_ref(ref);
  if (!r) return {"", r.error()};
  if (!pathFitsAuthority(*r)) return {"", makeError(BrowserErrc::badAuthority)};
  boost::urls::url u(*r);
  u.set_scheme("http");
  return {std::string(u.buffer()), {}};
}

bool isWinSep(char c) {
  return c == '\\' || c == '/';
}

// Length of a leading Windows volume: "C:" or "\\host\share".
std::size_t winVolumeLength(std::string_view p) {
  if (p.size() >= 2 && p[1] == ':' &&
      ((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z'))) {
    return 2;
  }
  if (p.size() >= 3 && isWinSep(p[0]) && isWinSep(p[1]) && !isWinSep(p[2])) {
    std::size_t host = 2;
    while (host < p.size() && !isWinSep(p[host])) ++host;
    if (host + 1 >= p.size() || isWinSep(p[host + 1])) return 0;
    std::size_t share = host + 1;
    while (share < p.size() && !isWinSep(p[share])) ++share;
    return share;
  }
  return 0;
}

// "C:\..." or "\\host\share..."; "\x" alone is relative to the current drive.
[[maybe_unused]] bool isWinAbs(std::string_view p) {
  const std::size_t vol = winVolumeLength(p);
  if (vol > 2) return true;
  return vol == 2 && p.size() > 2 && isWinSep(p[2]);
}

// Lexical cleaning with Windows separators: one "\" between elements, "."
// dropped, ".." taking the element before it, no trailing "\".
std::string winClean(std::string_view p) {
  const std::size_t volLen = winVolumeLength(p);
  std::string vol(p.substr(0, volLen));
  for (char& c : vol) {
    if (c == '/') c = '\\';
  }
  std::string_view rest = p.substr(volLen);
  const bool rooted = !rest.empty() && isWinSep(rest.front());
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < rest.size()) {
    std::size_t j = i;
    while (j < rest.size() && !isWinSep(rest[j])) ++j;
    const std::string_view elem = rest.substr(i, j - i);
    if (elem.empty() || elem == ".") {
      // nothing
    } else if (elem == "..") {
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(elem);
      }
    } else {
      out.push_back(elem);
    }
    i = j + 1;
  }
  std::string s = vol;
  if (rooted) s += '\\';
  for (std::size_t k = 0; k < out.size(); ++k) {
    if (k > 0) s += '\\';
    s += out[k];
  }
  if (out.empty() && !rooted) s += '.';
  return s;
}

// Appends one argument quoted for CommandLineToArgvW: backslashes are literal
// unless they precede a double quote, so those are doubled, and the argument
// is enclosed in double quotes when it holds a blank or a tab.
void appendWinArg(std::string& b, const std::string& s) {
  if (s.empty()) {
    b += "\"\"";
    return;
  }
  bool needsBackslash = false;
  bool hasSpace = false;
  for (char c : s) {
    if (c == '"' || c == '\\') needsBackslash = true;
    if (c == ' ' || c == '\t') hasSpace = true;
  }
  if (!needsBackslash && !hasSpace) {
    b += s;
    return;
  }
  if (!needsBackslash) {
    b += '"' + s + '"';
    return;
  }
  if (hasSpace) b += '"';
  std::size_t slashes = 0;
  for (char c : s) {
    if (c == '\\') {
      ++slashes;
    } else if (c == '"') {
      b.append(slashes + 1, '\\');
      slashes = 0;
    } else {
      slashes = 0;
    }
    b += c;
  }
  if (hasSpace) {
    b.append(slashes, '\\');
    b += '"';
  }
}

// Set up once, before main reads the command line, so SYSTEMROOT is read as
// the program found it.
[[maybe_unused]] const bool kSetUp = (ptrnLoc(), ptrnAmp(), dll(), true);

}  // namespace

std::string Replacer::replace(std::string_view s) const {
  if (from_.empty()) return std::string(s);
  std::string out;
  std::size_t pos = 0;
  for (std::size_t hit; (hit = s.find(from_, pos)) != std::string_view::npos;
       pos = hit + from_.size()) {
    out.append(s.substr(pos, hit - pos));
    out += to_;
  }
  out.append(s.substr(pos));
  return out;
}

const Replacer& ptrnLoc() {
  static const Replacer r("localhost", "127.0.0.1");
  return r;
}

const Replacer& ptrnAmp() {
  static const Replacer r("&", "^&");
  return r;
}

const std::string& dll() {
  static const std::string path = dllPath(std::getenv("SYSTEMROOT"));
  return path;
}

BrowserAddress cleanUri(std::string_view uri) {
  BrowserAddress a = withWebScheme(ptrnLoc().replace(uri));
  if (a.error) return a;
  a.text = ptrnAmp().replace(a.text);
  return a;
}

std::string dllPath(const char* systemRoot) {
  // Empty parts are left out; the separator is not doubled after a "\" and
  // not added after a drive ("C:"), which keeps the path on that drive.
  std::string joined;
  for (std::string_view part : {std::string_view(systemRoot ? systemRoot : ""),
                                std::string_view("System32"), std::string_view("rundll32.exe")}) {
    if (part.empty()) continue;
    if (!joined.empty()) {
      if (isWinSep(joined.back())) {
        while (!part.empty() && isWinSep(part.front())) part.remove_prefix(1);
      } else if (joined.back() != ':') {
        joined += '\\';
      }
    }
    joined += part;
  }
  return winClean(joined);
}

std::vector<std::string> defaultLaunchArgs(const std::string& dllPath, const std::string& address) {
  return {dllPath, "url.dll,FileProtocolHandler", address};
}

std::vector<std::string> clientLaunchArgs(const std::string& client, const std::string& address) {
  // The empty argument is start's window title; without it a quoted client
  // would be taken for the title.
  return {"cmd", "/C", "start", "", client, address};
}

std::string windowsCommandLine(const std::vector<std::string>& args) {
  std::string b;
  for (const auto& a : args) {
    if (!b.empty()) b += ' ';
    appendWinArg(b, a);
  }
  return b;
}

#ifdef _WIN32

std::error_code startDetached(const std::vector<std::string>& argv) {
  if (argv.empty()) return std::make_error_code(std::errc::invalid_argument);
  std::string line = windowsCommandLine(argv);
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE nul = CreateFileA("NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           &sa, OPEN_EXISTING, 0, nullptr);
  if (nul == INVALID_HANDLE_VALUE)
    return {static_cast<int>(GetLastError()), std::system_category()};
  STARTUPINFOA si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = si.hStdOutput = si.hStdError = nul;
  PROCESS_INFORMATION pi{};
  const BOOL ok = CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW,
                                 nullptr, nullptr, &si, &pi);
  const DWORD err = ok ? 0 : GetLastError();
  CloseHandle(nul);
  if (!ok) return {static_cast<int>(err), std::system_category()};
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return {};
}

std::error_code openAddress(const std::string& address, const std::string& client) {
  if (!client.empty()) return startDetached(clientLaunchArgs(client, address));
  // A relative handler path would run whatever the working directory (the
  // site's folder) holds under that name.
  const std::string& handler = dll();
  if (!isWinAbs(handler)) {
    return makeError(BrowserErrc::relativeProgram);
  }
  return startDetached(defaultLaunchArgs(handler, address));
}

#else

namespace {

// A regular file with an execute bit, as exec.LookPath accepts it.
std::error_code checkExecutable(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {errno, std::generic_category()};
  if (S_ISDIR(st.st_mode) || (st.st_mode & 0111) == 0) {
    return std::make_error_code(std::errc::permission_denied);
  }
  return {};
}

// Finds name on PATH, or takes it as a path when it holds a "/". Relative
// PATH entries (empty, ".") are skipped: they would run a program from the
// working directory, which is the site's folder.
std::error_code lookPath(const std::string& name, std::string& found) {
  if (name.empty()) return std::make_error_code(std::errc::no_such_file_or_directory);
  if (name.find('/') != std::string::npos) {
    found = name;
    return checkExecutable(name);
  }
  const char* env = std::getenv("PATH");
  const std::string_view path = env ? env : "";
  std::error_code last = std::make_error_code(std::errc::no_such_file_or_directory);
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find(':', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view dir = path.substr(i, j - i);
    i = j + 1;
    if (dir.empty() || dir.front() != '/') continue;
    std::string candidate(dir);
    candidate += '/';
    candidate += name;
    const auto ec = checkExecutable(candidate);
    if (!ec) {
      found = std::move(candidate);
      return {};
    }
    if (ec != std::errc::no_such_file_or_directory) last = ec;
  }
  return last;
}

// Moves fd to a number above the standard streams, so the child's dup2 onto
// 0, 1 and 2 cannot overwrite it.
int aboveStdio(int fd) {
  if (fd < 0 || fd > 2) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved;
}

void reportAndExit(int errFd, int err) {
  const ssize_t n = ::write(errFd, &err, sizeof err);
  (void)n;
  ::_exit(127);
}

// In the grandchild; only async-signal-safe calls from here on.
[[noreturn]] void execDetached(const char* path, char* const* argv, int nullFd, int errFd,
                               int fdLimit) {
  ::setsid();  // its own session: the terminal's Ctrl+C is not meant for it
  for (int t = 0; t <= 2; ++t) {
    if (nullFd == t ? ::fcntl(t, F_SETFD, 0) < 0 : ::dup2(nullFd, t) < 0) {
      reportAndExit(errFd, errno);
    }
  }
  // Descriptors of ours (sockets, the log file) must not outlive us in the
  // browser; close them at exec, keeping errFd open until then.
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    for (int fd = 3; fd < fdLimit; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(path, argv, environ);
  reportAndExit(errFd, errno);
  ::_exit(127);
}

// Blocks every signal in the calling thread for its lifetime, so no handler
// of ours runs in a forked child before it has reset them.
class AllSignalsBlocked {
 public:
  AllSignalsBlocked() {
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old_);
  }
  ~AllSignalsBlocked() { ::pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
  AllSignalsBlocked(const AllSignalsBlocked&) = delete;
  AllSignalsBlocked& operator=(const AllSignalsBlocked&) = delete;

 private:
  sigset_t old_;
};

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

std::error_code lastError() {
  return {errno, std::generic_category()};
}

}  // namespace

std::error_code startDetached(const std::vector<std::string>& argv) {
  if (argv.empty()) return std::make_error_code(std::errc::invalid_argument);
  std::string path;
  if (auto ec = lookPath(argv[0], path)) return ec;

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  Fd nullFd(aboveStdio(::open("/dev/null", O_RDWR | O_CLOEXEC)));
  if (nullFd.get() < 0) return lastError();
  // The grandchild reports a failed exec through this pipe; a successful exec
  // closes it (CLOEXEC), so the parent reads end-of-file.
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return lastError();
  Fd readEnd(aboveStdio(p[0]));
  Fd writeEnd(aboveStdio(p[1]));
  if (readEnd.get() < 0 || writeEnd.get() < 0) return lastError();
  rlimit lim{};
  const int fdLimit = ::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < 65536
                          ? static_cast<int>(lim.rlim_cur)
                          : 65536;

  pid_t child;
  {
    AllSignalsBlocked blocked;
    child = ::fork();
    if (child == 0) {
      // The intermediate child: starts the program and ends at once, so the
      // program is adopted by init and never becomes our zombie.
      // Only async-signal-safe calls are allowed in the child of a threaded
      // process; _Fork is, fork (with its atfork handlers) is not.
      const pid_t grandchild = ::_Fork();
      if (grandchild < 0) reportAndExit(writeEnd.get(), errno);
      if (grandchild == 0) {
        execDetached(path.c_str(), args.data(), nullFd.get(), writeEnd.get(), fdLimit);
      }
      ::_exit(0);
    }
  }
  if (child < 0) return lastError();
  writeEnd.reset();
  nullFd.reset();
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  int err = 0;
  ssize_t n;
  while ((n = ::read(readEnd.get(), &err, sizeof err)) < 0 && errno == EINTR) {
  }
  if (n == static_cast<ssize_t>(sizeof err)) return {err, std::generic_category()};
  return {};
}

std::error_code openAddress(const std::string& address, const std::string& client) {
  return startDetached({client.empty() ? std::string("xdg-open") : client, address});
}

#endif

std::error_code Server::Browse() {
  return BrowseWith("");
}

std::error_code Server::BrowseWith(const std::string& client) {
  const BrowserAddress a = cleanUri(host + ":" + port);
  if (a.error) return a.error;
  return openAddress(a.text, client);
}

}  // namespace lumo::srv
