#pragma once
// Leveled log: printf-style messages routed to a log file and to the console,
// each destination with its own threshold.
//
//   lumo::log::Info("Refresh on mod to %v.\n", path);
//
// %v prints a value in its natural text form (strings as they are, numbers in
// decimal, bool as true/false, error codes by their message); %s prints a text;
// %d decimal; %q a double-quoted, escaped string; %% a percent sign. Also %t
// (bool), %x/%X (hex), %f/%e/%g (double), with the flags "-+ 0#", a width and
// a precision. A verb without a value prints "%!v(MISSING)", a verb that does
// not fit its value "%!d(string=x)", values left over "%!(EXTRA int=1)".
#include <concepts>
#include <cstdint>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>

#include "log/const.hpp"

namespace lumo::log {

// One formatted value. Built implicitly from the argument types we log.
class Arg {
 public:
  enum class Kind { Str, Error, Int, Uint, Double, Bool };
  Arg(std::string_view s) : kind_(Kind::Str), str_(s) {}
  Arg(const std::string& s) : kind_(Kind::Str), str_(s) {}
  Arg(const char* s) : kind_(Kind::Str), str_(s ? s : "<nil>") {}
  Arg(char* s) : Arg(static_cast<const char*>(s)) {}
  Arg(bool b) : kind_(Kind::Bool), u_(b) {}
  Arg(char c) : kind_(Kind::Str), owned_(1, c) { str_ = owned_; }
  template <class I>
  requires(std::is_integral_v<I>&& std::is_signed_v<I> && !std::is_same_v<I, bool> &&
           !std::is_same_v<I, char>) Arg(I i)
      : kind_(Kind::Int), i_(static_cast<std::int64_t>(i)) {}
  template <class U>
  requires(std::is_integral_v<U>&& std::is_unsigned_v<U> && !std::is_same_v<U, bool>) Arg(U u)
      : kind_(Kind::Uint), u_(static_cast<std::uint64_t>(u)) {}
  Arg(double d) : kind_(Kind::Double), d_(d) {}
  Arg(long double d) : kind_(Kind::Double), d_(static_cast<double>(d)) {}
  Arg(const std::error_code& ec) : kind_(Kind::Error), owned_(ec.message()) { str_ = owned_; }
  // Any other error-code-like type with message() (boost::system::error_code).
  template <class E>
  requires requires(const E& e) {
    { e.message() } -> std::convertible_to<std::string>;
  }
  Arg(const E& e) : kind_(Kind::Error), owned_(e.message()) { str_ = owned_; }
  // Path-like values with string() (std::filesystem::path).
  template <class P>
  requires(
      requires(const P& p) {
        { p.string() } -> std::convertible_to<std::string>;
      } &&
      !requires(const P& p) { p.message(); }) Arg(const P& p)
      : kind_(Kind::Str), owned_(p.string()) {
    str_ = owned_;
  }
  // Other pointers would silently turn into bool.
  template <class T>
  requires(!std::is_same_v<std::remove_cv_t<T>, char>) Arg(T*)
  = delete;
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

// The write path: formats fmt once, then hands the message to the file and
// console line writers whose gates are open for level. Never throws, never
// reports a failed write.
void output(Level level, const Format& fmt, std::span<const Arg> args) noexcept;

namespace detail {
// True when some destination takes level: one atomic load, so a message no
// one takes costs no formatting.
bool enabled(Level level) noexcept;
// The front end's step: fmt plus "\n", then output.
void frontEnd(Level level, const Format& fmt, std::span<const Arg> args) noexcept;

template <class... A>
void emit(Level level, const Format& f, const A&... a) {
  if (!enabled(level)) return;
  const Arg args[] = {Arg(a)..., Arg("")};
  frontEnd(level, f, std::span<const Arg>(args, sizeof...(A)));
}
}  // namespace detail

template <class... A>
void Debug(Format f, const A&... a) {
  detail::emit(kDebug, f, a...);
}
template <class... A>
void Info(Format f, const A&... a) {
  detail::emit(kInfo, f, a...);
}
template <class... A>
void Warn(Format f, const A&... a) {
  detail::emit(kWarn, f, a...);
}
template <class... A>
void Error(Format f, const A&... a) {
  detail::emit(kError, f, a...);
}

// The error File gives back for an empty or unusable pathname:
// "Invalid pathname".
std::error_code errInValidPathname();

// Opens (read/write, append, create 0666 less the umask) the log file; empty
// text drops it. Returns an empty error_code on success, errInValidPathname()
// or the open failure ("open /abs/name: reason") otherwise.
std::error_code File(const std::string& pathname);
// The absolute, clean pathname of the open log file; empty when there is none.
std::string filePathname();
// Sets the file and console thresholds; values outside 0-8 are ignored.
void Levels(Level log, Level out);
// Current thresholds, for tests and start-up checks.
Level fileLevel();
Level consoleLevel();

}  // namespace lumo::log
