// The entry: reads the command line, prints the help or version text when
// asked, sets up the log and hands the site root to the server manager.
#include <unistd.h>

#include <string>
#include <vector>

#include "cmd/lumoServer/flags.hpp"
#include "log/log.hpp"
#include "srv/srvMgr.hpp"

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
  lumo::srv::SrvMgr(parsed.relRoot);
  return 0;
}
