// Live reload for pages served by lumoServer.
//
// The server rewrites the address entry below to its own WebSocket endpoint
// when it serves this file, so the site itself never carries an address. The
// program carries this same file as its built-in client for sites without one.
//
// The page asks for stylesheet messages (the accept=stylesheets query). A
// message of Type "stylesheets" names the changed stylesheets in its Value,
// one path under the site root a line: each <link rel="stylesheet"> loading
// one of them is swapped for a fresh copy, the old one removed only once the
// new one has loaded, so nothing flashes. When a changed stylesheet is not
// linked by the page (an @import, a sheet loaded by script), and on any other
// message, the page reloads.
// When the connection drops (the server was restarted), try again with a
// short back-off and reload once the server is back, so the page shows what
// was built while it was away.
(function () {
  "use strict";

  var config = {
    url: "ws://127.0.0.1:7010/ws",
    accept: "stylesheets",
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

  function onMessage(event) {
    var msg = null;
    try {
      msg = JSON.parse(event.data);
    } catch (e) {
      // not ours to read: reload, as for any message
    }
    if (msg && msg.Type === "stylesheets" && msg.Value &&
        swapSheets(String(msg.Value).split("\n"))) {
      return;
    }
    reload();
  }

  function connect() {
    var socket;
    try {
      socket = new WebSocket(config.url + "?accept=" + config.accept);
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

  connect();
})();
