// Live reload for pages served by lumoServer.
//
// The server rewrites the address entry below to its own WebSocket endpoint
// when it serves this file, so the site itself never carries an address. The
// program carries this same file as its built-in client for sites without one.
//
// The page asks for messages that name what changed (the accept query). A
// message of Type "stylesheets" names the changed stylesheets in its Value,
// one path under the site root a line; one of Type "files" names changed
// files the same way. The page stays as it is when it loaded none of them (a
// feed, a sitemap, another page, another page's sheet). When the ones it
// loaded are all stylesheets, each <link rel="stylesheet"> loading one of
// them is swapped for a fresh copy, the old one removed only once the new one
// has loaded, so nothing flashes; a loaded sheet that no <link> of the page
// loads (an @import) reloads it, as does any other file it loaded. What it
// loaded is what the browser's resource timing lists, and the page itself
// (when the browser keeps no such list, a stylesheet message swaps what the
// page links and reloads it for the rest). Any other message reloads the page.
// The page tells the server when it was loaded (the loaded query, ms since
// 1970), so that a message that went out while it was loading, before it
// could listen, is sent to it again when it connects.
// When the connection drops (the server was restarted), try again with a
// short back-off and reload once the server is back, so the page shows what
// was built while it was away.
(function () {
  "use strict";

  var config = {
    url: "ws://127.0.0.1:7010/ws",
    accept: "stylesheets,files",
    minDelay: 250,
    maxDelay: 4000
  };

  var delay = config.minDelay;
  var lost = false;
  var leaving = false;
  // Set once the page has asked to be reloaded: from then on it neither
  // reconnects nor acts on a message. (Firefox closes the socket while the
  // old page is still on screen; taken for a lost server, that close would
  // bring a reconnect, the change told again, and a reload cancelling the
  // one in flight, over and over while the server looks for a missing page.)
  var done = false;

  // One console line per decision, so the reader can see why the page did
  // (or did not) reload.
  function say(text) {
    if (window.console && window.console.info) {
      window.console.info("lumoServer: " + text);
    }
  }

  function reload(why) {
    if (done) {
      return;
    }
    done = true;
    say(why);
    window.location.reload();
  }

  // The decoded path of a same-origin URL, or null for any other.
  function localPath(href) {
    var u;
    try {
      u = new URL(href, window.location.href);
    } catch (e) {
      return null;
    }
    if (u.origin !== window.location.origin) {
      return null;
    }
    try {
      return decodeURIComponent(u.pathname);
    } catch (e) {
      return u.pathname;
    }
  }

  function isStylesheet(link) {
    return (" " + (link.rel || "").toLowerCase() + " ").indexOf(" stylesheet ") >= 0;
  }

  // Loads a fresh copy of link's sheet beside it; the old copy goes once the
  // new one is in, so the page is never unstyled.
  function swap(link) {
    var u = new URL(link.href, window.location.href);
    u.searchParams.set("liveReload", String(Date.now()));
    var fresh = link.cloneNode(false);
    fresh.href = u.href;
    link.setAttribute("data-live-reload", "retiring");
    fresh.onload = function () {
      fresh.onload = fresh.onerror = null;
      if (link.parentNode) {
        link.parentNode.removeChild(link);
      }
    };
    fresh.onerror = function () {
      reload(localPath(fresh.href) + " did not load: reloading");
    };
    link.parentNode.insertBefore(fresh, link.nextSibling);
  }

  // Swaps every link to a changed sheet; false when some changed sheet is
  // linked by no <link> of the page, which then has to reload.
  function swapSheets(paths) {
    var links = document.querySelectorAll("link[href]");
    var hits = [];
    var seen = {};
    for (var i = 0; i < links.length; i++) {
      var link = links[i];
      if (!isStylesheet(link) || link.getAttribute("data-live-reload") === "retiring") {
        continue;
      }
      var path = localPath(link.href);
      if (path !== null && paths.indexOf(path) >= 0) {
        hits.push(link);
        seen[path] = true;
      }
    }
    for (var j = 0; j < paths.length; j++) {
      if (!seen[paths[j]]) {
        return false;
      }
    }
    hits.forEach(swap);
    return true;
  }

  // Same-origin paths (decoded, in lower case: a changed name is matched
  // without regard to case, as the reload-script lookup is) of what the page
  // has loaded, gathered as it loads them; null when the list may lack some.
  var loaded = null;

  function noteLoaded(entries) {
    entries.forEach(function (e) {
      var path = localPath(e.name);
      if (path !== null) {
        loaded[path.toLowerCase()] = true;
      }
    });
  }

  function watchLoads() {
    var perf = window.performance;
    if (!perf || !perf.getEntriesByType || !window.PerformanceObserver) {
      return;
    }
    // The browser keeps 250 entries until a page asks for more: with as many
    // already, some may have been dropped before this script ran.
    if (perf.getEntriesByType("resource").length >= 250) {
      return;
    }
    loaded = {};
    // An observer sees every load, whatever the page does to the buffer.
    try {
      new PerformanceObserver(function (list) {
        noteLoaded(list.getEntries());
      }).observe({ type: "resource", buffered: true });
    } catch (e) {
      loaded = null;
    }
  }

  // Whether a page at self (its path in lower case) loaded path, or
  // something under it (a folder).
  function usesPath(self, path) {
    var p = path.toLowerCase();
    // "/" is served from "/index.html".
    if (self === p || (self === "/" && p === "/index.html")) {
      return true;
    }
    for (var u in loaded) {
      if (u === p || u.indexOf(p + "/") === 0) {
        return true;
      }
    }
    return false;
  }

  function isSheetPath(path) {
    return /\.css$/i.test(path);
  }

  // The changed paths that this page loaded; null when it cannot tell.
  function usedOf(paths) {
    var self = localPath(window.location.href);
    if (loaded === null || self === null) {
      return null;
    }
    self = self.toLowerCase();
    // Entries not yet handed to the observer.
    noteLoaded(window.performance.getEntriesByType("resource"));
    return paths.filter(function (path) {
      return usesPath(self, path);
    });
  }

  function names(paths) {
    return paths.join(", ");
  }

  // The changed paths this page did not load, for the console line.
  function besides(paths, used) {
    var rest = paths.filter(function (p) {
      return used.indexOf(p) < 0;
    });
    return rest.length ? " (not used by this page: " + names(rest) + ")" : "";
  }

  // Acts on a message that names its paths; `why` starts the console line.
  function onPaths(type, paths, why) {
    var used = usedOf(paths);
    if (used === null) {
      // The browser does not say what the page loaded.
      if (type === "stylesheets" && swapSheets(paths)) {
        say(why + names(paths) + " swapped, no reload");
      } else {
        reload(why + names(paths) + " changed: reloading");
      }
      return;
    }
    if (used.length === 0) {
      say(why + names(paths) + " changed: not used by this page");
      return;
    }
    var rest = besides(paths, used);
    if (used.every(isSheetPath)) {
      if (swapSheets(used)) {
        say(why + names(used) + " swapped, no reload" + rest);
      } else {
        reload(why + names(used) + " changed, a sheet no <link> of this page loads: reloading" + rest);
      }
      return;
    }
    reload(why + names(used) + " changed: reloading" + rest);
  }

  function onMessage(event) {
    if (done) {
      return;
    }
    // The server sends a page that was loading when a message went out that
    // message as soon as it connects: a first message this early is most
    // likely that one.
    var why = !heard && Date.now() - openedAt < 50 ? "caught up on connecting: " : "";
    heard = true;
    var msg = null;
    try {
      msg = JSON.parse(event.data);
    } catch (e) {
      // not ours to read: reload, as for any message
    }
    if (msg && msg.Value && typeof msg.Value === "string" &&
        (msg.Type === "stylesheets" || msg.Type === "files")) {
      onPaths(msg.Type, msg.Value.split("\n"), why);
      return;
    }
    reload(why + "the site changed: reloading");
  }

  // When the page's first byte came, in ms since 1970: the wall clock now
  // less the time since then on the page's own clock. (Not timeOrigin: some
  // browsers let it drift from the wall clock, by as long as the machine has
  // slept.) Without navigation timing, the legacy timing's wall-clock value,
  // else now: later than the load, which can only miss a message, never get
  // one twice.
  function loadTime() {
    var now = Date.now();
    var perf = window.performance;
    try {
      var nav = perf.getEntriesByType("navigation")[0];
      if (nav && nav.responseStart > 0) {
        return Math.floor(now - (perf.now() - nav.responseStart));
      }
      if (perf.timing && perf.timing.responseStart > 0) {
        return perf.timing.responseStart;
      }
    } catch (e) {
      // no timing at all
    }
    return now;
  }

  var loadedAt = loadTime();
  var openedAt = 0;     // when the socket last opened
  var heard = false;    // whether a message came since then

  function connect() {
    var socket;
    try {
      socket = new WebSocket(config.url + "?accept=" + config.accept + "&loaded=" + loadedAt);
    } catch (e) {
      retry();
      return;
    }
    socket.onopen = function () {
      delay = config.minDelay;
      openedAt = Date.now();
      heard = false;
      // Lets tools (and tests) see that the page is listening for reloads.
      document.documentElement.setAttribute("data-live-reload", "connected");
      if (lost) {
        reload("the server is back: reloading");
      }
    };
    socket.onmessage = onMessage;
    socket.onclose = function () {
      if (leaving || done) {
        return;
      }
      if (!lost) {
        say("lost the server: trying again until it is back");
      }
      lost = true;
      retry();
    };
    socket.onerror = function () {
      // onclose follows and schedules the retry.
    };
  }

  function retry() {
    setTimeout(function () {
      if (!done && !leaving) {
        connect();
      }
    }, delay);
    delay = Math.min(delay * 2, config.maxDelay);
  }

  // A page being left closes its socket; that is not a lost server.
  window.addEventListener("pagehide", function () {
    leaving = true;
  });
  window.addEventListener("pageshow", function (event) {
    if (event.persisted) {
      leaving = done = false;
      connect();
    }
  });

  watchLoads();
  connect();
})();
