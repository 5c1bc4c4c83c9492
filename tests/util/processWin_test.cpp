/*
 * Checks on the real system that windowsCommandLine quotes arguments so that they split back into
 * the same list, and that startDetached starts a program or reports failure in its error code. The
 * round trip goes through UTF-16 and back with the two helpers. The start test has cmd create a
 * directory, whose appearance shows that the program ran.
 */
#include "util/process.hpp"

#include <gtest/gtest.h>
#include <windows.h>
// After windows.h, which it builds on.
#include <shellapi.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include "util/commandLine.hpp"

namespace lumo::util {
namespace {

namespace fs = std::filesystem;

std::wstring wide(const std::string& s) {
  // One UTF-8 byte never needs more than one UTF-16 unit, so the buffer is large enough. The
  // returned count includes the terminator, dropped below; a failed conversion gives an empty
  // string.
  std::wstring w(s.size() * 2 + 1, L'\0');
  const int n =
      MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, w.data(), static_cast<int>(w.size()));
  w.resize(n > 0 ? static_cast<std::size_t>(n - 1) : 0);
  return w;
}

std::string narrow(const wchar_t* w) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
  s.resize(static_cast<std::size_t>(n - 1));
  return s;
}

// The system's own parser must give the argument list back.
TEST(CommandLineWin, RoundTripsThroughCommandLineToArgvW) {
  // A backslash matters only before a quote: the one ending "blank and trailing\" would escape the
  // closing quote if left single. The empty argument must survive as an argument of its own.
  const std::vector<std::vector<std::string>> cases = {
      {"C:\\Windows\\System32\\rundll32.exe", "url.dll,FileProtocolHandler",
       "http://127.0.0.1:7010"},
      {"cmd", "/C", "start", "", "my browser", "http://127.0.0.1:7010/?a=1^&b=2"},
      {"prog", "with \"quotes\"", "trailing\\", "blank and trailing\\", "a\\\\\"b", "\t"},
  };
  for (const auto& args : cases) {
    const std::string line = windowsCommandLine(args);
    SCOPED_TRACE(line);
    int argc = 0;
    LPWSTR* argv = CommandLineToArgvW(wide(line).c_str(), &argc);
    ASSERT_NE(argv, nullptr);
    std::vector<std::string> back;
    for (int i = 0; i < argc; ++i) back.push_back(narrow(argv[i]));
    LocalFree(argv);
    EXPECT_EQ(back, args);
  }
}

TEST(StartDetachedWin, StartsProgramWithArgumentsWithoutWaiting) {
  std::random_device rd;
  const fs::path made = fs::temp_directory_path() / ("lumo browse " + std::to_string(rd()));
  // cmd's mkdir takes the quoted name with its blank as one directory.
  ASSERT_FALSE(startDetached({"cmd", "/C", "mkdir", made.string()}));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The start does not wait for cmd, so the directory may appear later.
  while (!fs::exists(made) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(fs::is_directory(made));
  std::error_code ec;
  fs::remove(made, ec);
}

TEST(StartDetachedWin, StartFailsForMissingProgram) {
  EXPECT_TRUE(startDetached({"C:\\no\\such\\program.exe", "x"}));
  EXPECT_TRUE(startDetached({}));
}

}  // namespace
}  // namespace lumo::util
