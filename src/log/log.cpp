#include "log/log.hpp"

#include <fcntl.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "log/immortal.hpp"
#include "log/lineWriter.hpp"
#include "log/logTesting.hpp"
#include "log/path.hpp"

namespace lumo::log {

namespace {

// Steps from the line writer up to the caller of Debug/Info/Warn/Error: the
// line writer, output, the front-end operation. The std::source_location that
// Format captures at that caller already names the frame, so no stack walk.
[[maybe_unused]] constexpr int delta = 3;

// Routing record of one level: per destination a gate, a stream and a line
// writer built from the stream, prefix and flags.
struct lvlSpec {
  std::string name;
  bool logPreEn = false;
  std::string logPrefix;
  std::int64_t logFlags = kFlagDate | kFlagTime;
  bool logColorEn = false;
  std::string logColor;
  bool logGate = false;
  std::shared_ptr<LineWriter> log;
  std::shared_ptr<const Stream> logWriter;
  bool outPreEn = false;
  std::string outPrefix;
  std::int64_t outFlags = kFlagTime | kFlagShortFile;
  bool outColorEn = false;
  std::string outColor;
  bool outGate = false;
  std::shared_ptr<LineWriter> out;
  std::shared_ptr<const Stream> outWriter;
};

using Leveled = std::map<Level, lvlSpec>;

// What the write path reads. It is published whole, so a writer sees every
// record wholly before or wholly after a change, and it holds the line
// writers (and through them the streams) for as long as a write uses it.
struct Routing {
  Leveled leveled;
  Level logLevel = kNone;
  Level outLevel = kWarn;
};

// The routing as last published. A reader holds the lock only to copy the
// pointer (one reference-count increment), never while formatting or
// writing, and never waits for `update`. std::atomic<std::shared_ptr> does
// the same with a lock bit that ThreadSanitizer cannot see in libstdc++ 12.
class Published {
 public:
  std::shared_ptr<const Routing> load() const {
    std::lock_guard lock(mu_);
    return routing_;
  }
  void store(std::shared_ptr<const Routing> next) {
    {
      std::lock_guard lock(mu_);
      routing_.swap(next);
    }
    // next now holds the old routing; letting it go may close a log file,
    // which is done outside the lock.
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const Routing> routing_;
};

// Open gates as bits of one word, so the front end drops a message that no
// destination takes with one load and without formatting it.
constexpr std::uint32_t gateBit(Level v, bool console) {
  return 1u << static_cast<unsigned>(v + (console ? 9 : 0));
}

struct State {
  State();

  std::mutex update;  // serialises start, File and Levels; writers never take it
  Leveled leveled;
  Level logLevel = kNone;
  Level outLevel = kWarn;
  std::shared_ptr<const Stream> logFile;  // null: no log file
  std::string logPathname;
  std::shared_ptr<const Stream> console = Stream::standardOutput();
  Published routing;
  std::atomic<std::uint32_t> gates{0};
};

void updateLevels(State& s, Level log, Level out) {
  if (checkLevel(log)) s.logLevel = log;
  if (checkLevel(out)) s.outLevel = out;
  const auto fileStream = s.logLevel == kNone || !s.logFile ? Stream::sink() : s.logFile;
  const auto consoleStream = s.outLevel == kNone ? Stream::sink() : s.console;
  for (const Level v : levels) {
    auto& r = s.leveled.at(v);
    r.logWriter = fileStream;
    r.logGate = v >= s.logLevel && v != kNone;
    r.outWriter = consoleStream;
    r.outGate = v >= s.outLevel && v != kNone;
  }
}

// New line writers for every record, then one atomic publish.
void updateLoggers(State& s) {
  std::uint32_t gates = 0;
  for (const Level v : levels) {
    auto& r = s.leveled.at(v);
    r.log = std::make_shared<LineWriter>(r.logWriter, r.logPrefix, r.logFlags);
    r.out = std::make_shared<LineWriter>(r.outWriter, r.outPrefix, r.outFlags);
    if (r.logGate && !r.logWriter->isSink()) gates |= gateBit(v, false);
    if (r.outGate && !r.outWriter->isSink()) gates |= gateBit(v, true);
  }
  auto next = std::make_shared<Routing>();
  next->leveled = s.leveled;
  next->logLevel = s.logLevel;
  next->outLevel = s.outLevel;
  s.routing.store(std::move(next));
  s.gates.store(gates, std::memory_order_release);
}

State::State() {
  std::lock_guard lock(update);
  for (const Level v : levels) {
    lvlSpec r;
    r.name = String(v);
    r.logWriter = Stream::sink();
    r.outWriter = console;
    leveled.emplace(v, std::move(r));
  }
  (void)lvlLables();
  updateLevels(*this, logLevel, outLevel);
  updateLoggers(*this);
}

// Built on first use, so static initializers elsewhere may log, and never
// destroyed, so static destructors and detached threads may log at exit.
State& state() {
  static Immortal<State> s;
  return s.get();
}

// Module start runs before main even when nothing logs early.
[[maybe_unused]] const bool started = (state(), true);

class LogCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "lumo.log"; }
  std::string message(int) const override { return "Invalid pathname"; }
};

// Drops the log file and republishes the routing, so nothing more reaches
// the file; File's own failure line, logged next, cannot land in it.
void closeLogFile(State& s) {
  if (!s.logFile) return;
  s.logFile.reset();
  s.logPathname.clear();
  updateLevels(s, s.logLevel, s.outLevel);
  updateLoggers(s);
}

// Opens pathname for appending, creating it with 0666 less the umask. Not
// inherited by programs we start.
std::pair<std::shared_ptr<const Stream>, std::error_code> openAppend(const std::string& pathname) {
  int fd = -1;
  do {
    fd = ::open(pathname.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return {nullptr, pathError("open", pathname, errno)};
  return {Stream::adopt(fd), {}};
}

}  // namespace

std::error_code errInValidPathname() {
  static Immortal<LogCategory> category;
  return {1, category.get()};
}

namespace detail {

bool enabled(Level level) noexcept {
  if (level < 0 || level > kNone) return false;
  const auto gates = state().gates.load(std::memory_order_relaxed);
  return (gates & (gateBit(level, false) | gateBit(level, true))) != 0;
}

void frontEnd(Level level, const Format& fmt, std::span<const Arg> args) noexcept {
  try {
    std::string text;
    text.reserve(fmt.text.size() + 1);
    text += fmt.text;
    text += '\n';
    output(level, Format(std::string_view(text), fmt.loc), args);
  } catch (...) {
    // Logging never throws into its caller; the line is lost.
  }
}

}  // namespace detail

void output(Level level, const Format& fmt, std::span<const Arg> args) noexcept {
  try {
    if (!detail::enabled(level)) return;
    const auto routing = state().routing.load();
    const auto it = routing->leveled.find(level);
    if (it == routing->leveled.end()) return;
    const lvlSpec& r = it->second;
    const std::string msg = format(fmt.text, args);
    // A failed write is neither retried nor reported.
    if (r.logGate) (void)r.log->output(fmt.loc, msg);
    if (r.outGate) (void)r.out->output(fmt.loc, msg);
  } catch (...) {
    // Logging never throws into its caller; the line is lost.
  }
}

std::error_code File(const std::string& pathname) {
  State& s = state();
  std::lock_guard lock(s.update);
  std::error_code result;
  if (pathname.empty()) {
    closeLogFile(s);
    s.logLevel = kNone;
    result = errInValidPathname();
  } else if (auto [abs, absErr] = absClean(pathname); absErr) {
    closeLogFile(s);
    Error("Could not make '%v' an absolute pathname (%v).\n", pathname, absErr);
    s.logLevel = kNone;
    result = errInValidPathname();
  } else if (abs == s.logPathname) {
    return {};  // already open under this name: nothing changes
  } else {
    closeLogFile(s);
    s.logPathname = abs;
    auto [file, openErr] = openAppend(abs);
    if (openErr) {
      Error("Log file open failed for %v (%v).\n", s.logPathname, openErr);
      s.logPathname.clear();
      s.logLevel = kNone;
      result = openErr;
    } else {
      s.logFile = std::move(file);
      if (s.logLevel == kNone) s.logLevel = kWarn;
    }
  }
  updateLevels(s, s.logLevel, s.outLevel);
  updateLoggers(s);
  return result;
}

std::string filePathname() {
  State& s = state();
  std::lock_guard lock(s.update);
  return s.logFile ? s.logPathname : std::string();
}

void Levels(Level log, Level out) {
  State& s = state();
  std::lock_guard lock(s.update);
  updateLevels(s, log, out);
  updateLoggers(s);
}

Level fileLevel() {
  return state().routing.load()->logLevel;
}

Level consoleLevel() {
  return state().routing.load()->outLevel;
}

void setConsoleForTest(int fd) {
  State& s = state();
  std::lock_guard lock(s.update);
  s.console = fd < 0 ? Stream::standardOutput() : Stream::borrow(fd);
  updateLevels(s, s.logLevel, s.outLevel);
  updateLoggers(s);
}

void setClockForTest(Clock c) {
  setClock(c);
}

}  // namespace lumo::log
