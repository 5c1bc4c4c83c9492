/*
 * Checks the rules that decide which Host values the server answers, as tables of text and
 * expected result with no server running. The tables cover three steps: splitting a value into
 * host and optional port, telling whether a host is a loopback name, and accepting or refusing a
 * whole Host value for the port served. The last test fixes the wording sent with a refusal.
 */
#include "httpd/hostRules.hpp"

#include <gtest/gtest.h>

namespace lumo::httpd {
namespace {

TEST(ParseAuthority, Table) {
  struct Case {
    const char* text;
    bool ok;
    // Compared for accepted text only, as are ports; the loop moves on after a refusal.
    const char* host;
    int port;  // -1: none
  };
  // The host comes back as written, with its letter case and, for IPv6, its brackets. Port limits
  // apply to the value and the length alike: 65536 has five digits but is too large, while 007010
  // means 7010 but has six.
  const Case cases[] = {
      {"127.0.0.1", true, "127.0.0.1", -1},
      {"127.0.0.1:7010", true, "127.0.0.1", 7010},
      {"LocalHost:80", true, "LocalHost", 80},
      {"[::1]:7010", true, "[::1]", 7010},
      {"[::1]", true, "[::1]", -1},
      {"a-b.c_d.example:65535", true, "a-b.c_d.example", 65535},
      {"", false, "", -1},
      {":7010", false, "", -1},
      {"localhost:", false, "", -1},          // empty port
      {"localhost:70x0", false, "", -1},      // port not all digits
      {"localhost:65536", false, "", -1},     // port out of range
      {"localhost:007010", false, "", -1},    // more than five digits
      {"localhost:+7010", false, "", -1},
      {"user@localhost", false, "", -1},      // user info
      {"localhost/", false, "", -1},          // a path
      {"localhost?x", false, "", -1},         // a query
      {"localhost#x", false, "", -1},         // a fragment
      {"local%68ost", false, "", -1},         // escapes
      {"localhost.", false, "", -1},          // empty last label
      {"a..localhost", false, "", -1},
      {".localhost", false, "", -1},
      {"local host", false, "", -1},
      {"::1", false, "", -1},                 // IPv6 without brackets
      {"[::1", false, "", -1},
      {"[::1]x", false, "", -1},
      {"[::g]", false, "", -1},
      {"[]", false, "", -1},
      {"127.0.0.1.", false, "", -1},
      {"127.0.1", false, "", -1},             // shortened IPv4
      {"127.0.0.256", false, "", -1},
      {"0177.0.0.1", false, "", -1},          // octal spelling
      {"2130706433", false, "", -1},          // one number
      {"localhost:7010:7010", false, "", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto a = parseAuthority(c.text);
    // Stops the table on a mismatch, because the lines below read the parsed value.
    ASSERT_EQ(a.has_value(), c.ok);
    if (!a) continue;
    EXPECT_EQ(a->host, c.host);
    EXPECT_EQ(a->port ? int(*a->port) : -1, c.port);
  }
}

TEST(IsLoopbackName, Table) {
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1", true},         {"127.1.2.3", true},
      {"127.255.255.255", true},   {"[::1]", true},
      {"[0:0:0:0:0:0:0:1]", true}, {"localhost", true},
      {"LOCALHOST", true},         {"site.localhost", true},
      {"a.b.LocalHost", true},     {"128.0.0.1", false},
      {"0.0.0.0", false},          {"10.0.0.1", false},
      {"[::2]", false},            {"[::ffff:7f00:1]", false},  // mapped IPv4: not one of ours
      {"localhost.example", false}, {"mylocalhost", false},
      {"evil.example", false},     {"127.0.0.1.nip.io", false},
      {"", false},                 {".localhost", false},
      {"[::1", false},             {"0177.0.0.1", false},
  };
  for (const auto& [host, want] : cases) EXPECT_EQ(isLoopbackName(host), want) << host;
}

// The Host check against DNS rebinding: the browser puts the page's own name
// in Host, so a rebound name never passes, whatever it resolves to.
TEST(HostAllowed, Table) {
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1:7010", true},
      {"127.0.0.1", true},  // no port: allowed
      {"localhost:7010", true},
      {"LocalHost:7010", true},
      {"preview.localhost:7010", true},
      {"[::1]:7010", true},
      {"127.0.0.2:7010", true},
      {"127.0.0.1:7011", false},  // another port
      {"localhost:80", false},
      {"attacker.example:7010", false},
      {"attacker.example", false},
      {"127.0.0.1.attacker.example:7010", false},
      {"localhost.attacker.example:7010", false},
      {"192.168.1.10:7010", false},
      {"0.0.0.0:7010", false},
      {"", false},
      {"127.0.0.1:7010, evil.example", false},
      {"user@127.0.0.1:7010", false},
      {"127.0.0.1:7010/", false},
  };
  for (const auto& [host, want] : cases) EXPECT_EQ(hostAllowed(host, 7010), want) << host;
}

TEST(HostRefusedText, NamesTheServedHosts) {
  EXPECT_EQ(hostRefusedText(7010),
            "403 Forbidden : this server answers to loopback names only: 127.0.0.1:7010, "
            "localhost:7010, *.localhost:7010, [::1]:7010");
}

}  // namespace
}  // namespace lumo::httpd
