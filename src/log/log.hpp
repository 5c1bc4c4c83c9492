#pragma once
// Leveled log: printf-style messages routed to a log file and to the console,
// each destination with its own threshold.
//
//   lumo::log::Info("Refresh on mod to %v.\n", path);
//
// %v prints a value in its natural text form (strings as they are, numbers in
// decimal, bool as true/false, error codes by their message); %s prints a text;
// %d decimal; %q a double-quoted, escaped string; %% a percent sign.
#include <cstdint>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "log/const.hpp"

namespace lumo::log {

// One formatted value. Built implicitly from the argument types we log.
class Arg {
 public:
  enum class Kind { Str, Int, Uint, Double, Bool };
  Arg(std::string_view s) : kind_(Kind::Str), str_(s) {}
  Arg(const std::string& s) : kind_(Kind::Str), str_(s) {}
  Arg(const char* s) : kind_(Kind::Str), str_(s ? s : "<nil>") {}
  Arg(bool b) : kind_(Kind::Bool), u_(b) {}
  Arg(char c) : kind_(Kind::Str), owned_(1, c) { str_ = owned_; }
  template <class I>
    requires(std::is_integral_v<I> && std::is_signed_v<I> && !std::is_same_v<I, bool> &&
             !std::is_same_v<I, char>)
  Arg(I i) : kind_(Kind::Int), i_(static_cast<std::int64_t>(i)) {}
  template <class U>
    requires(std::is_integral_v<U> && std::is_unsigned_v<U> && !std::is_same_v<U, bool>)
  Arg(U u) : kind_(Kind::Uint), u_(static_cast<std::uint64_t>(u)) {}
  Arg(double d) : kind_(Kind::Double), d_(d) {}
  Arg(const std::error_code& ec) : kind_(Kind::Str), owned_(ec.message()) { str_ = owned_; }
  // Any other error-code-like type with message() (boost::system::error_code).
  template <class E>
    requires requires(const E& e) {
      { e.message() } -> std::convertible_to<std::string>;
    }
  Arg(const E& e) : kind_(Kind::Str), owned_(e.message()) {
    str_ = owned_;
  }
  Arg(const Arg&) = delete;
  Arg& operator=(const Arg&) = delete;

  Kind kind() const { return kind_; }
  std::string_view str() const { return str_; }
  std::int64_t i() const { return i_; }
  std::uint64_t u() const { return u_; }
  double d() const { return d_; }

 private:
  Kind kind_;
  std::string_view str_;
  std::string owned_;
  std::int64_t i_ = 0;
  std::uint64_t u_ = 0;
  double d_ = 0;
};

// A format text that remembers where it was written, so console lines can
// show the caller's source position.
struct Format {
  std::string_view text;
  std::source_location loc;
  Format(const char* t, std::source_location l = std::source_location::current())
      : text(t), loc(l) {}
  Format(std::string_view t, std::source_location l = std::source_location::current())
      : text(t), loc(l) {}
  Format(const std::string& t, std::source_location l = std::source_location::current())
      : text(t), loc(l) {}
};

// Applies a printf-style format to values (no line feed added).
std::string format(std::string_view fmt, std::span<const Arg> args);

// The write path: formats once, then hands the line to each open gate.
void output(Level level, const Format& fmt, std::span<const Arg> args);

template <class... A>
void Debug(Format f, const A&... a) {
  const Arg args[] = {Arg(a)..., Arg("")};
  output(kDebug, f, std::span<const Arg>(args, sizeof...(A)));
}
template <class... A>
void Info(Format f, const A&... a) {
  const Arg args[] = {Arg(a)..., Arg("")};
  output(kInfo, f, std::span<const Arg>(args, sizeof...(A)));
}
template <class... A>
void Warn(Format f, const A&... a) {
  const Arg args[] = {Arg(a)..., Arg("")};
  output(kWarn, f, std::span<const Arg>(args, sizeof...(A)));
}
template <class... A>
void Error(Format f, const A&... a) {
  const Arg args[] = {Arg(a)..., Arg("")};
  output(kError, f, std::span<const Arg>(args, sizeof...(A)));
}

// Opens (append, create 0666) the log file; empty text drops it.
// Returns an empty error_code on success.
std::error_code File(const std::string& pathname);
// Sets the file and console thresholds; values outside 0-8 are ignored.
void Levels(Level log, Level out);
// Current thresholds, for tests and start-up checks.
Level fileLevel();
Level consoleLevel();

}  // namespace lumo::log
