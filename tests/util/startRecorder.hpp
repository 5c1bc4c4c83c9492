#pragma once
// A program that records how it was started, for the tests of starting
// programs detached (the launcher's and the browser's), and what those tests
// set around a start.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "common/eventually.hpp"

namespace lumo::test {

namespace fs = std::filesystem;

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

inline void writeFile(const fs::path& p, const std::string& text, fs::perms perms) {
  std::ofstream(p, std::ios::binary) << text;
  fs::permissions(p, perms);
}

// A program that records what it was started with into dir: "args" (one
// argument a line) and "env" (its standard streams, whether descriptor 77 is
// open, its blocked and ignored signals, whether it leads its own session,
// its working directory and LUMO_BROWSER_MARK).
inline void writeRecorder(const fs::path& program, const fs::path& dir) {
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

// Makes a recorder called name in a bin folder of dir, recording into dir,
// and gives the PATH that finds it first (for an EnvGuard).
inline std::string recorderOnPath(const fs::path& dir, const std::string& name) {
  fs::create_directory(dir / "bin");
  writeRecorder(dir / "bin" / name, dir);
  const char* old = std::getenv("PATH");
  return (dir / "bin").string() + ":" + (old ? old : "/usr/bin:/bin");
}

// Waits (bounded) until path exists, then gives its content.
inline std::optional<std::string> awaitFile(const fs::path& path) {
  if (!test::eventually([&] { return fs::exists(path); }, std::chrono::seconds(20))) {
    return std::nullopt;
  }
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// True when this process has no child left, running or zombie.
inline bool noChildLeft() {
  int status = 0;
  return ::waitpid(-1, &status, WNOHANG) < 0 && errno == ECHILD;
}

inline std::string currentDir() {
  std::error_code ec;
  return fs::canonical(fs::current_path(ec), ec).string();
}

inline std::string expectedEnv(const std::string& mark) {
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

}  // namespace lumo::test
