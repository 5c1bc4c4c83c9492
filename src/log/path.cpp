#include "log/path.hpp"

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "log/immortal.hpp"

namespace lumo::log {

namespace {

// An error_code holds only a number and a category, so the text with the
// pathname lives in a category of its own.
class PathCategory : public std::error_category {
 public:
  explicit PathCategory(std::string text) : text_(std::move(text)) {}
  const char* name() const noexcept override { return "lumo.log.path"; }
  std::string message(int) const override { return text_; }
  std::error_condition default_error_condition(int ev) const noexcept override {
    return std::system_category().default_error_condition(ev);
  }

 private:
  std::string text_;
};

// Categories must outlive every error_code that points at them, so they are
// kept for the life of the process, one per distinct text.
struct KeptCategories {
  std::mutex mu;
  std::map<std::string, std::unique_ptr<PathCategory>> byText;
};

const std::error_category& pathCategory(const std::string& text) {
  static Immortal<KeptCategories> kept;
  auto& k = kept.get();
  std::lock_guard lock(k.mu);
  auto& slot = k.byText[text];
  if (!slot) slot = std::make_unique<PathCategory>(text);
  return *slot;
}

}  // namespace

std::string clean(std::string_view path) {
  std::string p(path);
  for (char& c : p) {
    if (c == '\\') c = '/';
  }
  const bool rooted = !p.empty() && p.front() == '/';
  std::vector<std::string_view> elems;
  std::string_view rest(p);
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const auto elem = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (!elems.empty() && elems.back() != "..") {
        elems.pop_back();
      } else if (!rooted) {
        elems.push_back(elem);  // a relative path may climb above its start
      }
      continue;  // ".." at the root is the root
    }
    elems.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < elems.size(); ++i) {
    if (i > 0) out += '/';
    out += elems[i];
  }
  return out.empty() ? "." : out;
}

std::pair<std::string, std::error_code> absClean(std::string_view path) {
  // A NUL would cut the name short at open(2) and name another file.
  if (path.find('\0') != std::string_view::npos) {
    return {std::string(), std::make_error_code(std::errc::invalid_argument)};
  }
  if (!path.empty() && path.front() == '/') return {clean(path), {}};
  std::error_code ec;
  const auto cwd = std::filesystem::current_path(ec);
  if (ec) return {std::string(), ec};
  return {clean(cwd.string() + "/" + std::string(path)), {}};
}

std::error_code pathError(std::string_view op, std::string_view path, int err) {
  std::string text(op);
  text += ' ';
  text += path;
  text += ": ";
  text += std::system_category().message(err);
  return {err, pathCategory(text)};
}

}  // namespace lumo::log
