#pragma once
// The reload channel's message and its JSON text.
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace lumo::srv {

struct WsMsg {
  std::int64_t Cmd = 0;
  std::string Value;
  std::string Type;
};

// The Type of a message that names changed stylesheets.
inline constexpr std::string_view kStylesheets = "stylesheets";

// The Type of a message that names changed files.
inline constexpr std::string_view kFiles = "files";

// The plain reload message, {"Cmd":10,"Value":"","Type":""} once encoded.
WsMsg reloadMsg();

// Cmd 10, Type "stylesheets", Value the sheets' paths under the site root,
// each with a leading "/", joined by line feeds: "/css/a.css\n/b.css".
WsMsg stylesheetsMsg(const std::vector<std::string>& sheets);

// Cmd 10, Type "files", Value the changed files' paths as stylesheetsMsg
// writes them.
WsMsg filesMsg(const std::vector<std::string>& paths);

// Keys in field order, every field written, no blanks.
std::string encode(const WsMsg& m);

// Decodes a page's message. Keys match field names without regard to case;
// unknown keys are ignored. Fails for text that is not JSON, a top-level value
// other than an object or null, a Cmd that is not null or a signed 64-bit
// integer, a Value or Type that is not a string or null.
std::error_code decode(std::string_view text, WsMsg& out);

}  // namespace lumo::srv
