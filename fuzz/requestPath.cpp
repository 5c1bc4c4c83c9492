// Request target -> decoded path -> redirect or file name under the site root.
// Property: a name the page handler would open never leaves the root, holds
// no ".." element and no NUL; a redirect's Location is clean and parses back.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "httpd/requestPath.hpp"
#include "util/file.hpp"
#include "util/text.hpp"

namespace {

constexpr std::string_view kRoot = "/srv/site";

bool hasDotDotElement(std::string_view p) {
  std::size_t i = 0;
  while (i <= p.size()) {
    std::size_t end = p.find('/', i);
    if (end == std::string_view::npos) end = p.size();
    if (p.substr(i, end - i) == "..") return true;
    i = end + 1;
  }
  return false;
}

void checkName(std::string_view reqPath) {
  using namespace lumo;
  const std::string rel = httpd::relName(reqPath);
  for (const std::string& name : {rel, util::lowerUtf8(rel)}) {
    const std::string pathname = util::joinSlash(kRoot, name);
    LUMO_FUZZ_CHECK(pathname.starts_with(std::string(kRoot) + "/"));
    LUMO_FUZZ_CHECK(!hasDotDotElement(pathname));
    LUMO_FUZZ_CHECK(util::cleanSlash(pathname) == pathname);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace lumo;
  const std::string_view target(reinterpret_cast<const char*>(data), size);
  // The name resolution holds for any path, not only for those the router lets through.
  checkName(target);

  const auto t = httpd::parseTarget(target);
  if (!t) return 0;
  LUMO_FUZZ_CHECK(t->path.starts_with('/'));
  if (t->path.find('\0') != std::string::npos) return 0;  // the router answers 400

  if (auto loc = httpd::cleanRedirect(*t)) {
    // The Location is safe in a header and redirects no further.
    for (char c : *loc) {
      const auto b = static_cast<unsigned char>(c);
      LUMO_FUZZ_CHECK(b > 0x20 && b < 0x7F);
    }
    const auto again = httpd::parseTarget(*loc);
    LUMO_FUZZ_CHECK(again.has_value());
    LUMO_FUZZ_CHECK(!httpd::cleanRedirect(*again).has_value());
    return 0;
  }
  // A clean path: what the page handler and the file server see.
  if (httpd::containsDotDot(t->path)) return 0;  // answered 400
  LUMO_FUZZ_CHECK(!hasDotDotElement(t->path));
  checkName(t->path);
  return 0;
}
