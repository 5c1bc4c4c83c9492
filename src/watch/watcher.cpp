#include "watch/watcher.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "log/log.hpp"
#include "util/file.hpp"
#include "watch/contentCheck.hpp"
#include "watch/fsKind.hpp"
#include "watch/notifier.hpp"
#include "watch/poller.hpp"

namespace lumo::watch {

namespace {

class WatchCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "watch"; }
  std::string message(int) const override {
    return "the change notifier reported an event operation of unknown kind";
  }
};

const std::error_category& watchCategory() {
  static const WatchCategory cat;
  return cat;
}

// "/a/b" -> "/a", "/a" -> "/", "a" -> ".".
std::string dirOf(const std::string& p) {
  auto slash = p.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return p.substr(0, slash);
}

std::string baseOf(const std::string& p) {
  auto slash = p.find_last_of('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

bool hiddenName(const std::string& name) {
  return !name.empty() && name.front() == '.' && name != "." && name != "..";
}

// Status of a directory: 0 when it is one, else the errno that says why not.
int dirStatus(const std::string& p, bool follow) {
  struct stat st {};
  if ((follow ? ::stat(p.c_str(), &st) : ::lstat(p.c_str(), &st)) != 0) return errno;
  return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

bool isDir(const std::string& p) {
  return dirStatus(p, true) == 0;
}

std::string existingAncestor(const std::string& p) {
  std::string dir = dirOf(p);
  while (!isDir(dir)) {
    std::string up = dirOf(dir);
    if (up == dir) break;
    dir = up;
  }
  return dir;
}

std::string workingDir() {
  std::vector<char> buf(PATH_MAX);
  for (;;) {
    // Generic form: "/" separators on every platform, as the watcher joins.
    if (::getcwd(buf.data(), buf.size()) != nullptr) {
      return std::filesystem::path(buf.data()).generic_string();
    }
    if (errno != ERANGE || buf.size() > (1u << 20)) return "";
    buf.resize(buf.size() * 2);
  }
}

struct Listing {
  std::vector<std::string> subdirs;  // sorted names, links excluded
  std::error_code err;
};

Listing listSubdirs(const std::string& dir) {
  Listing out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    out.err = std::error_code(errno, std::system_category());
    return out;
  }
  std::unique_ptr<DIR, int (*)(DIR*)> guard(d, ::closedir);
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0) out.err = std::error_code(errno, std::system_category());
      break;
    }
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
#ifdef _DIRENT_HAVE_D_TYPE
    bool sub = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) sub = dirStatus(dir + "/" + name, false) == 0;
#else
    // The listing gives no entry types (MinGW): ask each entry.
    const bool sub = dirStatus(dir + "/" + name, false) == 0;
#endif
    if (sub) out.subdirs.push_back(std::move(name));
  }
  std::sort(out.subdirs.begin(), out.subdirs.end());
  return out;
}

std::string childOf(const std::string& dir, const std::string& name) {
  return dir == "/" ? dir + name : dir + "/" + name;
}

// An entry of a watched directory moved away from it (not the directory
// itself, whose leaving is selfGone).
bool movedAway(const NotifyEvent& ev) {
  return (ev.op & kOpRename) != 0 && !ev.selfGone;
}

// What the event says happened to its entry, for the content check.
Event eventOf(const NotifyEvent& ev) {
  if (ev.isDir) {
    if (ev.op & kOpCreate) return Event::DirMade;
    if (ev.op & kOpRemove) return Event::DirRemoved;
    if (movedAway(ev)) return Event::DirMovedAway;
    return Event::Attrs;
  }
  if (ev.op & kOpRemove) return Event::Removed;
  if (movedAway(ev)) return Event::MovedAway;
  if (ev.complete) return Event::Closed;
  if (ev.op & kOpWrite) return Event::Written;
  if (ev.op & kOpCreate) {
    // A link, a pipe or a second name of a file is whole once made: no
    // writer will close it.
    struct stat st {};
    const bool regular = ::lstat(ev.name.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    return regular && st.st_nlink <= 1 ? Event::Written : Event::Closed;
  }
  return Event::Attrs;
}

}  // namespace

const std::error_code ErrUnknownOp{1, watchCategory()};

bool editorScratch(std::string_view name) {
  if (name.empty()) return false;
  if (name.back() == '~') return true;                                            // backup
  if (name.starts_with(".#") && name.size() > 2) return true;                     // Emacs lock
  if (name.size() > 2 && name.front() == '#' && name.back() == '#') return true;  // auto-save
  // Vim swap files: .swp, then .swo, .swn, ... as names are taken; .swx is
  // the probe Vim writes to test the directory.
  for (std::string_view ext : {".swp", ".swx", ".swo"}) {
    if (name.size() > ext.size() && name.ends_with(ext)) return true;
  }
  return false;
}

bool ifOp(const NotifyEvent& ev, std::uint32_t op) {
  return (ev.op & op) == op;
}

std::optional<WatchEvent> eventConv(const NotifyEvent& ev) {
  auto abs = util::AbsClean(ev.name);
  if (abs.err) {
    log::Error("Could not resolve event on '%v' to an absolute pathname (%v).\n", ev.name, abs.err);
    return std::nullopt;
  }
  WatchEvent we;
  we.Mark = std::chrono::system_clock::now();
  we.Pathname = abs.path;
  we.Path = util::cleanSlash(dirOf(we.Pathname));
  we.Name = we.Pathname == "/" ? "/" : baseOf(we.Pathname);
  if (auto dot = we.Name.find_last_of('.'); dot != std::string::npos && we.Name != "/") {
    we.Ext = we.Name.substr(dot);
  }
  if (ifOp(ev, kOpCreate)) {
    we.Type = "create";
  } else if (ifOp(ev, kOpWrite) || ifOp(ev, kOpChmod)) {
    we.Type = "modify";
  } else if (ifOp(ev, kOpRename)) {
    we.Type = "rename";
    // Nothing reads it; true when a file of that name is there after the rename.
    we.RenameType = util::Exists(we.Pathname);
  } else if (ifOp(ev, kOpRemove)) {
    we.Type = "delete";
  } else {
    we.Type = "<unknown>";
    we.Err = ErrUnknownOp.message();
  }
  return we;
}

std::error_code dirsWalk(Watch& w) {
  return w.walk(w.root);
}

std::error_code Watch::walk(const std::string& top) {
  if (!watcher || hiddenName(baseOf(top))) return {};
  // The root may be a link to the site; links below it are not followed.
  const bool isRoot = top == root;
  if (int e = dirStatus(top, isRoot); e != 0) {
    const std::error_code err(e, std::system_category());
    log::Error("Could not watch %v (%v).\n", top, err);
    return err;
  }
  std::error_code first;
  std::vector<std::string> stack{top};
  const std::error_code full = std::make_error_code(std::errc::no_space_on_device);
  bool limit = false, refusedSeen = false;
  while (!stack.empty()) {
    std::string dir = std::move(stack.back());
    stack.pop_back();
    int wd = -1;
    // With the polling switch on, the notifier watches the root alone.
    const bool notify = !poller_ || !poller_->pollAll() || dir == root;
    auto ec = limit ? full : notify ? watcher->add(dir, &wd) : std::error_code();
    const bool past = ec == std::errc::no_space_on_device;
    const bool refused = poller_ && pollWhenRefused(ec);
    if (poller_ && (!ec || refused)) poller_->consider(dir, notify && !ec);
    if (ec) {
      if (ec == std::errc::operation_canceled) return ec;
      if (past) {
        // Every further add fails the same way: the folders past the limit
        // are polled.
        if (!limit) {
          log::Error(
              "Could not watch %v (%v): the limit of inotify watches is reached; it and the "
              "folders after it are polled; raise the system setting "
              "fs.inotify.max_user_watches to watch the whole site.\n",
              dir, ec);
        }
        limit = true;
        if (!first) first = ec;
      } else if (refused) {
        // A share where the system's change notification fails: polled, with
        // the folders under it (each refused alike, said once).
        if (!refusedSeen) {
          log::Error("Could not watch %v (%v); it is polled instead.\n", dir, ec);
        }
        refusedSeen = true;
        if (!first) first = ec;
      } else {
        // A directory removed while we walk is no failure.
        if (ec != std::errc::no_such_file_or_directory || dir == top) {
          log::Error("Could not watch %v (%v).\n", dir, ec);
          if (!first) first = ec;
        }
        continue;
      }
    }
    if (dir == root && !ec) rootWd_.store(wd);
    Listing list = listSubdirs(dir);
    if (list.err && list.err != std::errc::no_such_file_or_directory) {
      log::Error("Could not read %v (%v); the directories under it are not watched.\n", dir,
                 list.err);
      if (!first) first = list.err;
    }
    // Reverse order on the stack gives lexical order of visits.
    for (auto it = list.subdirs.rbegin(); it != list.subdirs.rend(); ++it) {
      if (!hiddenName(*it)) stack.push_back(childOf(dir, *it));
    }
  }
  return first;
}

ReloadRequest requestFor(const std::string& root, const std::string& pathname, bool isDir) {
  auto rel = isDir ? std::nullopt : relPath(root, pathname);
  return rel ? ReloadRequest{std::move(*rel)} : ReloadRequest::everything();
}

bool Watch::sendReload(ReloadRequest req) {
  std::optional<bool> stopped;
  return util::select(util::send(*reload_, std::move(req)), util::recv(stop_, stopped)) == 0;
}

void Watch::loop() {
  // A root that is not there yet is waited for like one that went away.
  if (!hiddenName(baseOf(root)) && dirStatus(root, true) == ENOENT) rootGone();
  bool enabled = true;
  for (;;) {
    std::optional<NotifyEvent> ev;
    std::optional<std::error_code> err;
    int i = util::select(util::recv(watcher->events(), ev), util::recv(watcher->errors(), err));
    if (i == 0) {
      if (!ev) return;
      if (enabled) handle(*ev);
    } else {
      if (!err) return;
      log::Error("Caught a filewatch error; stopping.\n");
      enabled = false;
      halt();  // Stop without the join: this is the thread to be joined
    }
  }
}

void Watch::handle(const NotifyEvent& ev) {
  if (waiting_) return handleWaiting(ev);
  if (ev.overflow) return onOverflow();
  // An event about the root directory itself (not one of its entries).
  const bool rootSelf = ev.wd >= 0 && ev.wd == rootWd_.load() && ev.name == root;
  if (ev.ignored) {
    // The root's watch ended without a delete or move (say, an unmount).
    if (rootSelf) rootGone();
    return;
  }
  // Late events of a watch we dropped name things outside the site.
  if (!pathUnder(ev.name, root)) return;
  if (poller_ && ev.wd != kPollWd) {
    // With the switch on the poller reports the site's entries itself.
    if (poller_->pollAll() && !rootSelf) return;
    poller_->seen(ev.name);  // not reported again by the poller
  }
  const bool rootLeft = rootSelf && ev.selfGone;
  if (!rootSelf && ev.isDir) {
    // A directory that moves away keeps its watches; they would report under
    // its old name.
    if (movedAway(ev)) watcher->removeTree(ev.name);
    // A new directory is watched with its subtree, so that edits inside it
    // reload too; its own creation is the one change reported below.
    if ((ev.op & kOpCreate) && !hiddenName(baseOf(ev.name))) walk(ev.name);
  }
  if (isOwnFile(ev.name)) return;
  if (!ev.isDir && editorScratch(baseOf(ev.name))) {
    log::Debug("Editor file %v changed; no reload.", ev.name);
    return;
  }
  if (auto we = eventConv(ev)) {
    if (we->Type == "<unknown>") {
      log::Error("Could not resolve event to %v.\n", we->Pathname);
    } else {
      log::Info("Refresh on mod to %v.\n", we->Pathname);
      // With a content check the event is posted there: the watcher never
      // waits on its reading.
      if (check_) {
        record(ev, rootLeft);
      } else if (!sendReload(requestFor(root, util::toSlash(ev.name), ev.isDir))) {
        return;
      }
    }
  }
  if (rootLeft) rootGone();
}

void Watch::record(const NotifyEvent& ev, bool rootLeft) {
  // The root going is a folder going: waited for like a build's clean-up,
  // until it comes back (then everything counts as changed) or the wait ends.
  if (rootLeft) return check_->touched(root, Event::DirRemoved);
  // A folder under the root that went says so in its parent too, by name.
  if (ev.selfGone) return;
  // The name as the system gave it: on Linux a backslash is part of a name.
  check_->touched(util::toSlash(ev.name), eventOf(ev));
}

void Watch::everything() {
  if (!check_) {
    sendReload(ReloadRequest::everything());
  } else {
    check_->everything();
  }
}

void Watch::onOverflow() {
  log::Info(
      "Changes under %v came faster than they could be taken and some were lost; "
      "reloading.\n",
      root);
  // The lost events may have held the root's removal or new directories.
  if (dirStatus(root, true) == ENOENT) {
    // Gone with the lost events: waited for like a root that leaves.
    if (check_) check_->touched(root, Event::DirRemoved);
    return rootGone();
  }
  walk(root);
  everything();
}

void Watch::rootGone() {
  rootWd_.store(-1);
  watcher->removeAll();
  waiting_ = true;
  waitDir_.clear();
  log::Info("Site root %v is gone; waiting for it to come back.\n", root);
  seekRoot();
}

void Watch::handleWaiting(const NotifyEvent& ev) {
  // Only a change on the way down to the root (the watched ancestor itself
  // included) can bring it back.
  if (ev.overflow || (!ev.name.empty() && pathUnder(root, ev.name))) seekRoot();
}

void Watch::seekRoot() {
  // Each round either finds the root or watches a deeper ancestor; the bound
  // only guards against a tree that keeps changing under us.
  for (int round = 0; round < 256 && waiting_; ++round) {
    if (isDir(root)) {
      comeBack();
      continue;
    }
    std::string anc = existingAncestor(root);
    if (anc == waitDir_) return;
    if (!waitDir_.empty()) watcher->remove(waitDir_);
    waitDir_.clear();
    if (auto ec = watcher->add(anc)) {
      if (ec == std::errc::no_such_file_or_directory) continue;  // gone meanwhile: look again
      if (ec != std::errc::operation_canceled) {
        log::Error(
            "Could not watch %v to wait for the site root (%v); changes will not reload "
            "the page.\n",
            anc, ec);
      }
      return;
    }
    waitDir_ = anc;
    // Look again: what appeared before the watch was in place sent no event.
  }
}

void Watch::comeBack() {
  if (!waitDir_.empty()) watcher->remove(waitDir_);
  waitDir_.clear();
  walk(root);
  if (rootWd_.load() < 0) {
    // Gone again already: keep waiting. Any other failure is logged by the
    // walk, and waiting on would not help.
    if (dirStatus(root, true) != ENOENT || watcher->closed()) waiting_ = false;
    return;
  }
  waiting_ = false;
  log::Info("Site root %v is back; watching it again.\n", root);
  if (!check_) return everything();
  // A folder made with its files, as a build writes it: the check finds what
  // came before the watches, and the set its going began waits for them.
  check_->touched(root, Event::DirMade);
}

bool Watch::isOwnFile(const std::string& pathname) const {
  bool byIdentity = false;
  for (const OwnFile& f : own_) {
    if (!f.path.empty() && pathname == f.path) return true;
    byIdentity = byIdentity || (f.ino != 0 && (f.path.empty() || baseOf(pathname) == logName_));
  }
  if (!byIdentity) return false;
  struct stat st {};
  if (::stat(pathname.c_str(), &st) != 0) return false;
  return std::any_of(own_.begin(), own_.end(), [&](const OwnFile& f) {
    return f.ino != 0 && static_cast<std::uint64_t>(st.st_dev) == f.dev &&
           static_cast<std::uint64_t>(st.st_ino) == f.ino;
  });
}

void Watch::findOwnFiles() {
  auto identity = [](const struct stat& st, OwnFile& f) {
    f.dev = static_cast<std::uint64_t>(st.st_dev);
    f.ino = static_cast<std::uint64_t>(st.st_ino);
  };
  if (std::string logPath = log::filePathname(); !logPath.empty()) {
    OwnFile f;
    f.path = logPath;
    if (struct stat st{}; ::stat(logPath.c_str(), &st) == 0) identity(st, f);
    logName_ = baseOf(logPath);
    own_.push_back(std::move(f));
  }
  for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
    if (struct stat st{}; ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_ino != 0) {
      OwnFile f;
      identity(st, f);
      own_.push_back(f);
    }
  }
}

void Watch::halt() {
  if (!stopped_.exchange(true)) {
    stop_.close();
    if (watcher) watcher->close();
    if (poller_) poller_->stop();
  }
}

void Watch::Stop() {
  halt();
  std::lock_guard g(joinMu_);
  if (loop_.joinable()) loop_.join();
}

Watch::~Watch() {
  Stop();
}

std::string siteRoot(const std::string& relRoot) {
  // An unreadable working directory leaves the root relative to it.
  return !relRoot.empty() && relRoot.front() == '/' ? util::cleanSlash(relRoot)
                                                    : util::joinSlash(workingDir(), relRoot);
}

std::shared_ptr<Watch> Start(const std::string& relRoot, util::Chan<ReloadRequest>& reload,
                             std::shared_ptr<ContentCheck> check) {
  auto w = std::make_shared<Watch>();
  w->check_ = std::move(check);
  auto created = Notifier::create();
  w->root = siteRoot(relRoot);
  if (created.err) {
    log::Error("Could not watch %v for changes (%v); pages will not reload.\n", w->root,
               created.err);
    return w;
  }
  w->watcher = std::move(created.notifier);
  w->poller_ = std::make_unique<Poller>(w->watcher->events(), pollSetting(std::getenv("LUMO_POLL")));
  w->reload_ = &reload;
  w->findOwnFiles();
  try {
    w->loop_ = std::thread([p = w.get()] { p->loop(); });
  } catch (const std::system_error& e) {
    log::Error("Could not watch %v for changes (%v); pages will not reload.\n", w->root, e.code());
    w->watcher->close();
    return w;
  }
  dirsWalk(*w);
  w->poller_->start(w->root);
  return w;
}

}  // namespace lumo::watch
