// The entry: reads the command line, prints the help or version text when
// asked, sets up the log and hands the site root to the server manager.
#include <sys/resource.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cmd/lumoServer/flags.hpp"
#include "log/log.hpp"
#include "srv/srvMgr.hpp"

namespace {

// Every open page holds two connections (its download and its reload
// channel); take all the descriptors the system allows this process, not
// only the soft default (often 1024).
void raiseFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &lim);
  }
}

}  // namespace

int main(int argc, char** argv) {
  namespace cmd = lumo::cmd;
  const auto parsed = cmd::parse(std::vector<std::string>(argv, argv + argc));
  if (!parsed.ok) {
    cmd::writeAll(STDERR_FILENO, parsed.stderrText);
    return parsed.exitCode;
  }
  if (parsed.options.flagHelp) {
    cmd::usage();
    return 0;
  }
  if (parsed.options.flagVer) {
    for (const auto& g : cmd::versionGroups()) cmd::writeAll(STDOUT_FILENO, g);
    return 0;
  }
  const auto levels = cmd::chooseLevels(parsed.options);
  // A log file that cannot be opened does not stop the program; the log
  // reports that failure itself, before the thresholds below take effect.
  (void)lumo::log::File("lumoServer.log");
  lumo::log::Levels(levels.logLevel, levels.outLevel);
  raiseFileLimit();
  lumo::srv::SrvMgr(parsed.relRoot);
  return 0;
}
