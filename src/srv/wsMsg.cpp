/*
 * Builds the reload channel's messages and converts them to and from JSON. Decoding streams the
 * text through a handler that fills a message during the parse, so no JSON tree is built: a key
 * selects a field, and the value event after it stores into that field or stops the parse with an
 * error. Nesting depth tells the handler which events concern the message. Encoding goes through a
 * JSON object instead.
 */
#include "srv/wsMsg.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/error.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <limits>

namespace lumo::srv {

namespace {

namespace json = boost::json;
using boost::system::error_code;

enum class Field { None, Cmd, Value, Type };

// Only A to Z are folded; every other byte, including those of UTF-8 sequences, must match
// exactly.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Keys match field names without regard to ASCII case (no other Unicode
// character folds onto the letters of these three names).
Field fieldOf(std::string_view key) {
  if (equalFold(key, "Cmd")) return Field::Cmd;
  if (equalFold(key, "Value")) return Field::Value;
  if (equalFold(key, "Type")) return Field::Type;
  return Field::None;
}

// Event handler for json::basic_parser. Every member of the top-level object
// is applied in document order, so the last matching key wins and a member of
// the wrong kind fails the decode even when a later one would fit.
class MsgReader {
 public:
  // The parser reads these four limits from its handler; at the maximum, none of them rejects a
  // message for its size.
  static constexpr std::size_t max_object_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_array_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_key_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_string_size = std::numeric_limits<std::size_t>::max();

  WsMsg msg;

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }

  bool on_object_begin(error_code& ec) {
    // Runs before the depth grows, while field_ still belongs to this value: {"Cmd":{}} fails
    // here, whereas {"x":{}} passes and its contents are skipped.
    if (depth_ == 1 && !memberValue(Kind::Other, ec)) return false;
    ++depth_;
    return true;
  }
  bool on_object_end(std::size_t, error_code&) {
    --depth_;
    return true;
  }
  bool on_array_begin(error_code& ec) {
    if (!scalar(Kind::Other, ec)) return false;
    ++depth_;
    return true;
  }
  bool on_array_end(std::size_t, error_code&) {
    --depth_;
    return true;
  }

  bool on_key_part(json::string_view s, std::size_t, error_code&) {
    if (depth_ == 1) key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(json::string_view s, std::size_t, error_code&) {
    // Keys of nested objects must not select a field: in {"x":{"Cmd":1}} the inner Cmd arrives at
    // depth 2 and is ignored.
    if (depth_ == 1) {
      key_.append(s.data(), s.size());
      field_ = fieldOf(key_);
      key_.clear();
    }
    return true;
  }

  bool on_string_part(json::string_view s, std::size_t, error_code&) {
    if (depth_ == 1) str_.append(s.data(), s.size());
    return true;
  }
  bool on_string(json::string_view s, std::size_t, error_code& ec) {
    if (depth_ != 1) return scalar(Kind::Other, ec);
    // The parser may hand over a long string in pieces; this is the last one, so str_ is complete
    // only now. It is cleared below even on a refused value, so that the next string starts empty.
    str_.append(s.data(), s.size());
    const bool ok = scalar(Kind::String, ec);
    str_.clear();
    return ok;
  }

  bool on_number_part(json::string_view, error_code&) { return true; }
  bool on_int64(std::int64_t i, json::string_view, error_code& ec) {
    int_ = i;
    return scalar(Kind::Int, ec);
  }
  bool on_uint64(std::uint64_t, json::string_view, error_code& ec) {
    return scalar(Kind::Number, ec);  // only above the signed 64-bit range
  }
  bool on_double(double, json::string_view, error_code& ec) { return scalar(Kind::Number, ec); }
  bool on_bool(bool, error_code& ec) { return scalar(Kind::Other, ec); }
  bool on_null(error_code& ec) { return scalar(Kind::Null, ec); }

  bool on_comment_part(json::string_view, error_code&) { return true; }
  bool on_comment(json::string_view, error_code&) { return true; }

 private:
  // Int is a number that fits a signed 64-bit integer, Number any other number.
  enum class Kind { Null, Int, Number, String, Other };

  // A value that opens no container.
  bool scalar(Kind kind, error_code& ec) {
    if (depth_ == 0) {  // the document itself: only an object or null decode
      if (kind == Kind::Null) return true;
      ec = json::error::not_object;
      return false;
    }
    return depth_ == 1 ? memberValue(kind, ec) : true;
  }

  bool memberValue(Kind kind, error_code& ec) {
    const Field f = field_;
    field_ = Field::None;
    // A null leaves the field as it was, so {"Cmd":5,"Cmd":null} still yields 5.
    if (f == Field::None || kind == Kind::Null) return true;
    if (f == Field::Cmd) {
      if (kind == Kind::Int) {
        msg.Cmd = int_;
        return true;
      }
      // 1.5 and 9223372036854775808 are numbers that Cmd cannot hold, hence not_exact; true or "5"
      // gives not_number.
      ec = kind == Kind::Number ? json::error::not_exact : json::error::not_number;
      return false;
    }
    if (kind != Kind::String) {
      ec = json::error::not_string;
      return false;
    }
    (f == Field::Value ? msg.Value : msg.Type) = str_;
    return true;
  }

  // 0 outside the document's object, 1 among its members, 2 or more inside a nested value.
  int depth_ = 0;
  Field field_ = Field::None;
  std::string key_;
  std::string str_;
  std::int64_t int_ = 0;
};

}  // namespace

WsMsg reloadMsg() {
  return WsMsg{10, "", ""};
}

namespace {

WsMsg pathsMsg(std::string_view type, const std::vector<std::string>& paths) {
  WsMsg m{10, "", std::string(type)};
  for (const auto& p : paths) {
    // The slash added for each path makes Value non-empty after the first one, even if that path
    // is empty, so this test places separators correctly.
    if (!m.Value.empty()) m.Value += '\n';
    m.Value += '/';
    m.Value += p;
  }
  return m;
}

}  // namespace

WsMsg stylesheetsMsg(const std::vector<std::string>& sheets) {
  return pathsMsg(kStylesheets, sheets);
}

WsMsg filesMsg(const std::vector<std::string>& paths) {
  return pathsMsg(kFiles, paths);
}

std::string encode(const WsMsg& m) {
  json::object o;
  // The object keeps insertion order, so the order of these assignments is the key order of the
  // text.
  o["Cmd"] = m.Cmd;
  o["Value"] = m.Value;
  o["Type"] = m.Type;
  return json::serialize(o);
}

std::error_code decode(std::string_view text, WsMsg& out) {
  json::parse_options opt;
  opt.max_depth = 10000;  // nesting inside ignored members is not our concern
  json::basic_parser<MsgReader> p(opt);
  error_code ec;
  // The false says that no more input follows, so text cut off midway is an error.
  const std::size_t n = p.write_some(false, text.data(), text.size(), ec);
  // The parser stops after one complete document; in {} x the count falls short of the size.
  if (!ec && n != text.size()) ec = json::error::extra_data;
  if (!ec && !p.done()) ec = json::error::incomplete;
  if (ec) return ec;
  // Reached only on success, so a failed decode leaves out untouched. A top-level null replaces it
  // with a default message.
  out = std::move(p.handler().msg);
  return {};
}

}  // namespace lumo::srv
