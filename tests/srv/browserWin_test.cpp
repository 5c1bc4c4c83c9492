#include "srv/browser.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace lumo::srv {
namespace {

namespace fs = std::filesystem;

TEST(BrowserWin, DefaultHandlerPathFromSystemRoot) {
  EXPECT_EQ(dllPath("C:\\Windows"), "C:\\Windows\\System32\\rundll32.exe");
  EXPECT_EQ(dllPath(nullptr), "System32\\rundll32.exe");
  // The real SYSTEMROOT names a handler that is there.
  EXPECT_TRUE(fs::exists(dll())) << dll();
}

}  // namespace
}  // namespace lumo::srv
