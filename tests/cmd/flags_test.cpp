/*
 * Fixes the command line's behaviour as its users see it: the exact texts, which arguments count
 * as options, what a rejected line prints, and which log levels result. Tables of argument lists
 * go through parse(), and the options it sets are folded into a string of letters, so one
 * comparison covers all seven flags. The level test goes the other way, turning letters into
 * options for chooseLevels().
 */
#include "cmd/lumoServer/flags.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/expectedTexts.hpp"

namespace lumo::cmd {
namespace {

using expected::kList;

TEST(OptionList, ExactBytes) {
  EXPECT_EQ(optionList(), kList);
}

TEST(HelpText, GroupsAreExact) {
  // Compares the pieces, not just their sum: a newline moved from one group to the next leaves the
  // joined text as it was but fails here.
  const std::vector<std::string> want = {
      "\n",         "lumoServer  - Version:  0.1\n",           " -- Lumora Site Server\n",
      "\nUsage:\n", "     lumoServer [options] rel_root \n\n", "options:\n",
  };
  EXPECT_EQ(usageGroups(), want);
}

TEST(VersionText, GroupsAreExact) {
  const std::vector<std::string> want = {"\n", "lumoServer  - Version  0.1 \n\n"};
  EXPECT_EQ(versionGroups(), want);
}

// Which options are set, as a string of letters in option order, e.g. "dn".
std::string setLetters(const Options& o) {
  // Tested in the fixed order d, e, h, i, n, v, w, so a case must list its letters that way
  // whatever the order of its arguments.
  std::string s;
  if (o.flagDebug) s += 'd';
  if (o.flagError) s += 'e';
  if (o.flagHelp) s += 'h';
  if (o.flagInfo) s += 'i';
  if (o.flagNone) s += 'n';
  if (o.flagVer) s += 'v';
  if (o.flagWarn) s += 'w';
  return s;
}

struct ParseCase {
  const char* what;
  std::vector<std::string> args;  // after the program name
  std::string letters;            // options set on success
  std::string relRoot;
};

TEST(Parse, Accepted) {
  const ParseCase cases[] = {
      {"no arguments", {}, "", ""},
      {"-d and -n", {"-d", "-n"}, "dn", ""},
      {"-i and -w", {"-i", "-w"}, "iw", ""},
      {"root then -d is a second positional", {"site", "-d"}, "", "site"},
      {"-- then -d: -d is the root", {"--", "-d"}, "", "-d"},
      {"-- is dropped once only", {"--", "--"}, "", "--"},
      {"empty first argument ends the options", {"", "-d"}, "", ""},
      {"lone hyphen ends the options", {"-", "-d"}, "", "-"},
      {"-d=0 is false", {"-d=0"}, "", ""},
      {"-d=1 is true", {"-d=1"}, "d", ""},
      {"--d=true", {"--d=true"}, "d", ""},
      {"two hyphens name the same option", {"--n", "--v"}, "nv", ""},
      {"repeated option: the last value wins", {"-d", "-d=false"}, "", ""},
      {"repeated option turned back on", {"-d=F", "-d=T"}, "d", ""},
      {"-h and -v", {"-h", "-v"}, "hv", ""},
      {"options then root", {"-w", "out dir", "more"}, "w", "out dir"},
      {"root after --", {"-e", "--", "x"}, "e", "x"},
  };
  // In {"-d", "-d=false"} the second argument clears what the first set, so no letter is left; in
  // {"site", "-d"} the options end at site, and -d is neither an option nor the root.
  for (const auto& c : cases) {
    std::vector<std::string> argv{"lumoServer"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const ParseResult r = parse(argv);
    ASSERT_TRUE(r.ok) << c.what << ": " << r.stderrText;
    EXPECT_EQ(setLetters(r.options), c.letters) << c.what;
    EXPECT_EQ(r.relRoot, c.relRoot) << c.what;
  }
}

TEST(Parse, AllTwelveBooleanTexts) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    const ParseResult r = parse({"p", std::string("-i=") + t});
    ASSERT_TRUE(r.ok) << t;
    EXPECT_TRUE(r.options.flagInfo) << t;
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    // The bare -i turns the option on first. It is off by default, so without this a false text
    // that had no effect would pass.
    const ParseResult r = parse({"p", "-i", std::string("-i=") + f});
    ASSERT_TRUE(r.ok) << f;
    EXPECT_FALSE(r.options.flagInfo) << f;
  }
}

struct ErrorCase {
  const char* what;
  std::vector<std::string> argv;  // with the program name
  std::string message;            // the line before "Usage of"; empty for none
};

TEST(Parse, Rejected) {
  // An undefined option is named with one hyphen however many were typed (--xy=1 gives -xy), while
  // a syntax error quotes the argument as it came (---x). Only the first error is told: -y after
  // -x goes unmentioned.
  const ErrorCase cases[] = {
      {"undefined option", {"lumoServer", "-x"}, "flag provided but not defined: -x\n"},
      {"undefined with value", {"lumoServer", "--xy=1"}, "flag provided but not defined: -xy\n"},
      {"case matters", {"lumoServer", "-D"}, "flag provided but not defined: -D\n"},
      {"-help", {"lumoServer", "-help"}, ""},
      {"--help", {"lumoServer", "--help"}, ""},
      {"-help with a value", {"lumoServer", "-help=false"}, ""},
      {"three hyphens", {"lumoServer", "---x"}, "bad flag syntax: ---x\n"},
      {"hyphen and equals", {"lumoServer", "-=x"}, "bad flag syntax: -=x\n"},
      {"two hyphens and equals", {"lumoServer", "--=x"}, "bad flag syntax: --=x\n"},
      {"-d=maybe",
       {"lumoServer", "-d=maybe"},
       "invalid boolean value \"maybe\" for -d: parse error\n"},
      {"empty value", {"lumoServer", "-w="}, "invalid boolean value \"\" for -w: parse error\n"},
      {"value with escapes",
       {"lumoServer", "-v=a\"b\\c\td\n"},
       "invalid boolean value \"a\\\"b\\\\c\\td\\n\" for -v: parse error\n"},
      {"the name ends at the first equals",
       {"lumoServer", "-e=x=y"},
       "invalid boolean value \"x=y\" for -e: parse error\n"},
      {"program name as invoked",
       {"./bin/lumoServer", "-q"},
       "flag provided but not defined: -q\n"},
      {"error after good options",
       {"lumoServer", "-d", "-x", "-y"},
       "flag provided but not defined: -x\n"},
  };
  for (const auto& c : cases) {
    const ParseResult r = parse(c.argv);
    EXPECT_FALSE(r.ok) << c.what;
    EXPECT_EQ(r.exitCode, 2) << c.what;
    // The usage line repeats argv[0] as invoked, path included. For -help the message is empty, so
    // the text starts at "Usage of".
    EXPECT_EQ(r.stderrText, c.message + "Usage of " + c.argv[0] + ":\n" + kList) << c.what;
  }
}

TEST(Parse, EmptyArgvUsesTheProgramName) {
  // An argv without even a program name counts as no arguments: accepted, with an empty root.
  EXPECT_TRUE(parse({}).ok);
  EXPECT_EQ(parse({}).relRoot, "");
}

TEST(ChooseLevels, FirstSetInOrderNEWIDDecides) {
  // The order is n, e, w, i, d: "dn" takes the levels of n, "diw" those of w. With none of the
  // five set, as in "hv", both levels are 3. n and e move only the console level away from that.
  const struct {
    const char* letters;
    log::Level file, console;
  } cases[] = {
      {"", 3, 3},   {"n", 3, 8},   {"e", 3, 4},     {"w", 3, 3},  {"i", 2, 2},
      {"d", 1, 1},  {"dn", 3, 8},  {"iw", 3, 3},    {"de", 3, 4}, {"di", 2, 2},
      {"en", 3, 8}, {"diw", 3, 3}, {"dienw", 3, 8}, {"hv", 3, 3},
  };
  for (const auto& c : cases) {
    Options o;
    for (const char* p = c.letters; *p; ++p) {
      // A letter with no case here sets nothing, so a new option needs one before the table can
      // use it.
      switch (*p) {
        case 'd':
          o.flagDebug = true;
          break;
        case 'e':
          o.flagError = true;
          break;
        case 'h':
          o.flagHelp = true;
          break;
        case 'i':
          o.flagInfo = true;
          break;
        case 'n':
          o.flagNone = true;
          break;
        case 'v':
          o.flagVer = true;
          break;
        case 'w':
          o.flagWarn = true;
          break;
      }
    }
    const Thresholds t = chooseLevels(o);
    EXPECT_EQ(t.logLevel, c.file) << c.letters;
    EXPECT_EQ(t.outLevel, c.console) << c.letters;
  }
}

}  // namespace
}  // namespace lumo::cmd
