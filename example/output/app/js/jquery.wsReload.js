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

  function reload() {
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
    fresh.onerror = reload;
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

  // Handles a "files" message; false when the page has to reload.
  function onFiles(paths) {
    var used = usedOf(paths);
    if (used === null) {
      return false;
    }
    if (used.length === 0) {
      return true;
    }
    return used.every(isSheetPath) && swapSheets(used);
  }

  // Handles a "stylesheets" message; false when the page has to reload. A
  // sheet of another page is no reason to reload this one.
  function onSheets(paths) {
    var used = usedOf(paths);
    if (used === null) {
      return swapSheets(paths);
    }
    return used.length === 0 || swapSheets(used);
  }

  function onMessage(event) {
    var msg = null;
    try {
      msg = JSON.parse(event.data);
    } catch (e) {
      // not ours to read: reload, as for any message
    }
    if (msg && msg.Value && typeof msg.Value === "string") {
      var paths = msg.Value.split("\n");
      if (msg.Type === "stylesheets" && onSheets(paths)) {
        return;
      }
      if (msg.Type === "files" && onFiles(paths)) {
        return;
      }
    }
    reload();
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
      // Lets tools (and tests) see that the page is listening for reloads.
      document.documentElement.setAttribute("data-live-reload", "connected");
      if (lost) {
        reload();
      }
    };
    socket.onmessage = onMessage;
    socket.onclose = function () {
      if (leaving) {
        return;
      }
      lost = true;
      retry();
    };
    socket.onerror = function () {
      // onclose follows and schedules the retry.
    };
  }

  function retry() {
    setTimeout(connect, delay);
    delay = Math.min(delay * 2, config.maxDelay);
  }

  // A page being left closes its socket; that is not a lost server.
  window.addEventListener("pagehide", function () {
    leaving = true;
  });
  window.addEventListener("pageshow", function (event) {
    if (event.persisted) {
      leaving = false;
      connect();
    }
  });

  watchLoads();
  connect();
})();
