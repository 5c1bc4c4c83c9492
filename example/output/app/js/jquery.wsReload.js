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
// loaded are all stylesheets and images, each is swapped in place wherever
// the page loads it (a <link>, an @import, <img> src and srcset, <picture>
// sources, SVG, CSS backgrounds), so nothing flashes; one found nowhere
// reloads the page, as does any other file it loaded. What it loaded is what
// the browser's resource timing lists, and the page itself (when the browser
// keeps no such list, a stylesheet message swaps sheets and anything else
// reloads the page). Any other message reloads the page.
// The page tells the server when it was served (the loaded query, ms since
// 1970, as the server told the page), so that what went out while it was
// loading, or while the browser kept it to go back to, or while it came from
// the browser's cache, is sent to it when it connects; a page served before
// the server restarted is sent a reload.
// When the connection drops (the server was restarted), try again with a
// short back-off and reload once the server is back, so the page shows what
// was built while it was away. A page being left is no lost server, and
// one kept by the browser to go back to listens again when shown. While the
// page may be on its way out (a link followed, a reload asked for) a message
// waits, so it never cancels that navigation; a page still there a few
// seconds later (a cancelled navigation, a download, a reload the site's own
// "leave this page?" declined) listens again, and says so.
// Each decision is one console line ("lumoServer: ..."). Across its reloads
// the page keeps the reader's place and shows the first change (see "The
// reader's place" below).
//
// Contents, in order (each part keeps its state in one object):
//   settings (config), the connection's state (conn); say, reload
//   What changed, swapped in place: one swap per kind of reference
//   What the page loaded (page), and what a message makes it do (decide)
//   The connection: when the page was served, the socket, leaving, staying
//   The reader's place (place), and the first change (change), across a reload
(function () {
  "use strict";

  // One client per page: a site that also loads this script itself, or a
  // page that runs it twice, must not open two connections and act twice.
  if (window.lumoServerClient) {
    return;
  }
  // Its pure rules, for tools and tests to look at.
  window.lumoServerClient = { rules: { decide: decide, changedAt: changedAt, sameFile: sameFile } };

  var config = {
    url: "ws://127.0.0.1:7010/ws",
    accept: "stylesheets,files",
    minDelay: 250,
    maxDelay: 4000,
    stay: 10000, // ms after which a page still there after leaving or reloading listens again
    settle: 3000, // ms after load during which the place is kept as the layout grows
    mark: 2000, // ms the first changed block stays outlined
    fade: 400 // ms the outline then takes to fade
  };

  // The connection, in one state at a time:
  //   connecting  a socket is opening (at first, or after it closed);
  //   listening   the socket is open; each message is acted on;
  //   lost        the server went away: trying again, reloading once back;
  //   leaving     the page may be on its way out (beforeunload): a close is
  //               not a lost server (Firefox closes the socket as a
  //               navigation starts, the old page on screen until the next
  //               answers), and a message waits rather than reload the page
  //               and cancel the navigation;
  //   reloading   the page asked to be reloaded: no reconnect, no second
  //               reload cutting the first short (a missing page takes 2 s);
  //   away        the browser keeps the page to go back to (pagehide).
  // leaving and reloading last until the page is gone or, config.stay later,
  // is known to have stayed: then it listens again.
  var conn = {
    state: "connecting",
    socket: null, // the socket in use; a retired one is not heard
    before: null, // the state that leaving interrupted
    held: [], // messages that came while leaving or reloading
    delay: config.minDelay,
    stay: 0, // the timer that ends leaving or reloading
    openedAt: 0, // when the socket last opened
    heard: false // whether a message came since then
  };

  function setState(state) {
    conn.state = state;
    clearTimeout(conn.stay);
    if (state === "leaving" || state === "reloading") {
      conn.stay = setTimeout(stayed, config.stay);
    }
  }

  // One console line per decision, so the reader can see why the page did
  // (or did not) reload.
  function say(text) {
    if (window.console && window.console.info) {
      window.console.info("lumoServer: " + text);
    }
  }

  // Reloads the page, once; `changed` says whether the page itself may have
  // changed (then what it shows is noted, to find the change after).
  function reload(why, changed) {
    if (conn.state === "reloading") {
      return;
    }
    setState("reloading");
    say(why);
    notePlace(changed);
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

  // ---- What changed, swapped in place ----
  //
  // Each kind of reference (a linked sheet, an @import, an image in markup,
  // an image in CSS) has a swap that is given a changed path and renews
  // whatever of its kind loads it, saying whether it found any. The page
  // reloads only when a changed stylesheet or image that it loaded was found
  // by none (an image a script drew, say).

  var swappable = /\.(css|png|jpe?g|gif|webp|avif|svg|ico|bmp)$/i;

  // Whether the reference ref (a decoded path) loads the changed file at
  // path: the same name, or its lower-case form, which the server serves
  // when the name as written is not there.
  function sameFile(ref, path) {
    return ref !== null && (ref === path || ref.toLowerCase() === path);
  }

  // url (relative to base) with a fresh cache-busting query.
  function renewed(url, base) {
    var u = new URL(url, base || document.baseURI);
    u.searchParams.set("liveReload", String(Date.now()));
    return u.href;
  }

  function refersTo(url, base, path) {
    try {
      return sameFile(localPath(new URL(url, base || document.baseURI).href), path);
    } catch (e) {
      return false;
    }
  }

  function isStylesheet(link) {
    return (" " + (link.rel || "").toLowerCase() + " ").indexOf(" stylesheet ") >= 0;
  }

  // Loads a fresh copy of link's sheet beside it; the old copy goes once the
  // new one is in, so the page is never unstyled.
  function renewLink(link) {
    var fresh = link.cloneNode(false);
    fresh.href = renewed(link.href);
    link.setAttribute("data-live-reload", "retiring");
    fresh.onload = function () {
      fresh.onload = fresh.onerror = null;
      if (link.parentNode) {
        link.parentNode.removeChild(link);
      }
    };
    fresh.onerror = function () {
      reload(localPath(fresh.href) + " did not load: reloading", false);
    };
    link.parentNode.insertBefore(fresh, link.nextSibling);
  }

  function linkedSheets(path) {
    var links = document.querySelectorAll("link[href]");
    var found = false;
    for (var i = 0; i < links.length; i++) {
      var link = links[i];
      if (isStylesheet(link) && !link.hasAttribute("data-live-reload") &&
          sameFile(localPath(link.href), path)) {
        renewLink(link);
        found = true;
      }
    }
    return found;
  }

  // The rules of a sheet, or null for one the page may not read (another
  // origin's).
  function rulesOf(sheet) {
    try {
      return sheet.cssRules;
    } catch (e) {
      return null;
    }
  }

  // Every sheet the page reads, imported ones after the sheet importing them.
  function allSheets() {
    var out = [];
    function add(sheet) {
      var rules = sheet && rulesOf(sheet);
      // Not the copies being swapped out, nor the bridges of a swap.
      if (!rules || (sheet.ownerNode && sheet.ownerNode.hasAttribute &&
                     sheet.ownerNode.hasAttribute("data-live-reload"))) {
        return;
      }
      out.push(sheet);
      for (var i = 0; i < rules.length; i++) {
        if (rules[i].styleSheet) {
          add(rules[i].styleSheet);
        }
      }
    }
    for (var i = 0; i < document.styleSheets.length; i++) {
      add(document.styleSheets[i]);
    }
    return out;
  }

  // The element (a <link> or <style>) of the sheet that imports `sheet`, at
  // any depth.
  function ownerOf(sheet) {
    while (sheet.ownerRule && sheet.ownerRule.parentStyleSheet) {
      sheet = sheet.ownerRule.parentStyleSheet;
    }
    return sheet.ownerNode;
  }

  // Replaces the @import at index of sheet by one of a fresh copy. The fresh
  // copy is first loaded by a <link> just before the importing element, so
  // its rules apply at the same place in the cascade while the new @import
  // loads; the <link> goes once it has.
  function renewImport(sheet, index, rule) {
    var href = renewed(rule.href, sheet.href);
    var media = rule.media && rule.media.mediaText ? " " + rule.media.mediaText : "";
    var owner = ownerOf(sheet);
    var bridge = document.createElement("link");
    bridge.rel = "stylesheet";
    bridge.href = href;
    bridge.setAttribute("data-live-reload", "bridge");
    bridge.onload = bridge.onerror = function () {
      bridge.onload = bridge.onerror = null;
      try {
        sheet.insertRule("@import url(\"" + href + "\")" + media + ";", index);
        sheet.deleteRule(index + 1);
      } catch (e) {
        reload(localPath(href) + " could not be imported again: reloading", false);
        return;
      }
      var fresh = sheet.cssRules[index];
      var tries = 0;
      (function wait() {
        if ((fresh.styleSheet && rulesOf(fresh.styleSheet)) || ++tries > 60) {
          if (bridge.parentNode) {
            bridge.parentNode.removeChild(bridge);
          }
        } else {
          setTimeout(wait, 50);
        }
      })();
    };
    owner.parentNode.insertBefore(bridge, owner);
  }

  function importedSheets(path) {
    var found = false;
    allSheets().forEach(function (sheet) {
      var rules = rulesOf(sheet);
      for (var i = 0; i < rules.length; i++) {
        var rule = rules[i];
        if (rule.href !== undefined && rule.styleSheet !== undefined &&
            refersTo(rule.href, sheet.href, path)) {
          renewImport(sheet, i, rule);
          found = true;
        }
      }
    });
    return found;
  }

  // srcset with each candidate that loads path renewed; null when none does.
  function renewedSrcset(srcset, base, path) {
    var hit = false;
    var out = srcset.split(",").map(function (candidate) {
      var parts = candidate.trim().split(/\s+/);
      if (parts[0] && refersTo(parts[0], base, path)) {
        hit = true;
        parts[0] = renewed(parts[0], base);
      }
      return parts.join(" ");
    });
    return hit ? out.join(", ") : null;
  }

  // The attributes in markup that load an image: element, attribute, and
  // whether it holds a srcset.
  var imageRefs = [
    ["img", "src"], ["img", "srcset", true], ["picture > source", "srcset", true],
    ["input[type=image]", "src"], ["video", "poster"], ["object", "data"], ["embed", "src"],
    ["link[rel~=icon]", "href"], ["link[rel~=apple-touch-icon]", "href"],
    ["image", "href"], ["image", "xlink:href"], ["use", "href"], ["use", "xlink:href"]
  ];

  function markupImages(path) {
    var found = false;
    imageRefs.forEach(function (ref) {
      var els = document.querySelectorAll(ref[0]);
      for (var i = 0; i < els.length; i++) {
        var value = els[i].getAttribute(ref[1]);
        if (!value || value.indexOf("data:") === 0) {
          continue;
        }
        var fresh = ref[2] ? renewedSrcset(value, els[i].baseURI, path) :
            refersTo(value, els[i].baseURI, path) ? renewed(value, els[i].baseURI) : null;
        if (fresh !== null) {
          els[i].setAttribute(ref[1], fresh);
          found = true;
        }
      }
    });
    return found;
  }

  // The properties whose url() values load images.
  var imageProps = ["background-image", "border-image-source", "list-style-image", "mask-image",
                    "-webkit-mask-image", "content", "cursor"];

  // Renews, in one declaration block, each url() of an image property that
  // loads path (relative urls are against base); whether any did.
  function renewStyle(style, base, path) {
    var found = false;
    imageProps.forEach(function (prop) {
      var value = style.getPropertyValue(prop);
      if (!value || value.indexOf("url(") < 0) {
        return;
      }
      var hit = false;
      var fresh = value.replace(/url\(\s*(["']?)([^"')]+)\1\s*\)/g, function (all, q, url) {
        if (!refersTo(url, base, path)) {
          return all;
        }
        hit = true;
        return "url(\"" + renewed(url, base) + "\")";
      });
      if (hit) {
        style.setProperty(prop, fresh, style.getPropertyPriority(prop));
        found = true;
      }
    });
    return found;
  }

  // Images in the page's sheets (in every rule, nested ones too) and in its
  // elements' style attributes.
  function cssImages(path) {
    var found = false;
    function walk(rules, base) {
      for (var i = 0; rules && i < rules.length; i++) {
        if (rules[i].style && renewStyle(rules[i].style, base, path)) {
          found = true;
        }
        if (rules[i].cssRules) {
          walk(rules[i].cssRules, base);
        }
      }
    }
    allSheets().forEach(function (sheet) {
      walk(rulesOf(sheet), sheet.href || document.baseURI);
    });
    var styled = document.querySelectorAll("[style]");
    for (var i = 0; i < styled.length; i++) {
      if (styled[i].style && renewStyle(styled[i].style, document.baseURI, path)) {
        found = true;
      }
    }
    return found;
  }

  var swaps = [linkedSheets, importedSheets, markupImages, cssImages];

  // Swaps each of paths in place; the paths that no swap found.
  function swapInPlace(paths) {
    return paths.filter(function (path) {
      var found = false;
      swaps.forEach(function (swap) {
        if (swap(path)) {
          found = true;
        }
      });
      return !found;
    });
  }

  // ---- What the page loaded, and what a message makes it do ----

  // What the page loaded: paths, the same-origin paths (decoded, in lower
  // case: a changed name is matched without regard to case, as the
  // reload-script lookup is) of what it has loaded, gathered as it loads
  // them, null when the list may lack some; servedAt, when the server served
  // it (set below).
  var page = { paths: null, servedAt: 0 };

  function noteLoaded(entries) {
    entries.forEach(function (e) {
      var path = localPath(e.name);
      if (path !== null) {
        page.paths[path.toLowerCase()] = true;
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
    page.paths = {};
    // An observer sees every load, whatever the page does to the buffer.
    try {
      new PerformanceObserver(function (list) {
        noteLoaded(list.getEntries());
      }).observe({ type: "resource", buffered: true });
    } catch (e) {
      page.paths = null;
    }
  }

  // Whether path (in lower case) is the page at self (its path in lower
  // case); "/" is served from "/index.html".
  function isPage(self, p) {
    return self === p || (self === "/" && p === "/index.html");
  }

  // Whether a changed path may be this page itself.
  function changesPage(paths) {
    var self = localPath(window.location.href);
    return self === null || paths.some(function (path) {
      return isPage(self.toLowerCase(), path.toLowerCase());
    });
  }

  // Whether a page at self (its path in lower case) loaded path, or
  // something under it (a folder).
  function usesPath(self, path) {
    var p = path.toLowerCase();
    if (isPage(self, p)) {
      return true;
    }
    for (var u in page.paths) {
      if (u === p || u.indexOf(p + "/") === 0) {
        return true;
      }
    }
    return false;
  }

  // The changed paths that this page loaded; null when it cannot tell.
  function usedOf(paths) {
    var self = localPath(window.location.href);
    if (page.paths === null || self === null) {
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

  // What a message naming paths makes the page do: a rule of the message
  // alone and of which changed paths the page loaded (used; null when the
  // browser does not say), with nothing else looked at.
  //   none    it loaded none of them;
  //   swap    the ones it loaded (paths) are stylesheets and images, each
  //           swapped in place (a stylesheet message, when it cannot tell);
  //   reload  anything else.
  // rest: the changed paths it did not load, for the console line.
  function decide(type, paths, used) {
    if (used === null) {
      return { act: type === "stylesheets" ? "swap" : "reload", paths: paths, rest: [] };
    }
    if (!used.length) {
      return { act: "none", paths: paths, rest: [] };
    }
    return {
      act: used.every(function (path) { return swappable.test(path); }) ? "swap" : "reload",
      paths: used,
      rest: paths.filter(function (p) { return used.indexOf(p) < 0; })
    };
  }

  // Acts on a message that names its paths; `why` starts the console line.
  function onPaths(type, paths, why) {
    var d = decide(type, paths, usedOf(paths));
    var rest = d.rest.length ? " (not used by this page: " + names(d.rest) + ")" : "";
    if (d.act === "none") {
      say(why + names(paths) + " changed: not used by this page");
      return;
    }
    if (d.act === "reload") {
      reload(why + names(d.paths) + " changed: reloading" + rest, changesPage(d.paths));
      return;
    }
    var missed = swapInPlace(d.paths);
    if (missed.length) {
      reload(why + names(missed) + " changed, found nowhere in the page to swap: reloading" + rest,
          false);
      return;
    }
    say(why + names(d.paths) + " swapped, no reload" + rest);
  }

  function onMessage(event) {
    // The server sends a page that was loading when a message went out that
    // message as soon as it connects: a first message this early is most
    // likely that one.
    var why = !conn.heard && Date.now() - conn.openedAt < 50 ? "caught up on connecting: " : "";
    conn.heard = true;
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
    reload(why + "the site changed: reloading", true);
  }

  // ---- The connection: when the page was served, the socket, leaving, staying ----

  // When the server served this page, in ms since 1970 on its clock, as it
  // tells every page it gives the reload script (a Server-Timing entry
  // "lumoServed"): true however the browser brought the page back, from its
  // HTTP cache or its back/forward cache. null when it did not say.
  function servedTime() {
    try {
      var timing = window.performance.getEntriesByType("navigation")[0].serverTiming || [];
      for (var i = 0; i < timing.length; i++) {
        var ms = Number(timing[i].description);
        if (timing[i].name === "lumoServed" && ms > 0 && ms < 1e15) {
          return Math.floor(ms);
        }
      }
    } catch (e) {
      // no navigation timing
    }
    return null;
  }

  // When the page was loaded, in ms since 1970: when the server served it,
  // else when its first byte came, the wall clock now less the time since
  // then on the page's own clock. (Not timeOrigin: some browsers let it drift
  // from the wall clock, by as long as the machine has slept.) Without
  // navigation timing, the legacy timing's wall-clock value, else now: later
  // than the load, which can only miss a message, never get one twice.
  function loadTime() {
    var served = servedTime();
    if (served !== null) {
      return served;
    }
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

  page.servedAt = loadTime();

  function connect() {
    var socket;
    try {
      socket = new WebSocket(config.url + "?accept=" + config.accept + "&loaded=" + page.servedAt);
    } catch (e) {
      retry();
      return;
    }
    conn.socket = socket;
    socket.onopen = function () {
      if (socket === conn.socket) {
        opened();
      }
    };
    socket.onmessage = function (event) {
      if (socket !== conn.socket) {
        return;
      }
      if (conn.state === "listening") {
        onMessage(event);
      } else if (conn.state === "leaving" || conn.state === "reloading") {
        conn.held.push(event);
      }
    };
    socket.onclose = function () {
      if (socket === conn.socket) {
        closed();
      }
    };
    socket.onerror = function () {
      // onclose follows and schedules the retry.
    };
  }

  function opened() {
    conn.delay = config.minDelay;
    conn.openedAt = Date.now();
    conn.heard = false;
    // Lets tools (and tests) see that the page is listening for reloads.
    document.documentElement.setAttribute("data-live-reload", "connected");
    if (conn.state === "lost") {
      reload("the server is back: reloading", true);
    } else if (conn.state === "connecting") {
      setState("listening");
    } else if (conn.state === "leaving" && conn.before !== "lost") {
      conn.before = "listening";
    }
  }

  function closed() {
    conn.socket = null;
    if (conn.state === "leaving") {
      // Most likely the browser leaving the page; should it stay, stayed()
      // connects again.
      if (conn.before !== "lost") {
        conn.before = "connecting";
      }
    } else if (conn.state === "listening" || conn.state === "connecting") {
      say("lost the server: trying again until it is back");
      setState("lost");
      retry();
    } else if (conn.state === "lost") {
      retry();
    }
  }

  function retry() {
    setTimeout(function () {
      if (conn.state === "lost" || conn.state === "connecting") {
        connect();
      }
    }, conn.delay);
    conn.delay = Math.min(conn.delay * 2, config.maxDelay);
  }

  // The page is still here config.stay after it began leaving or reloading:
  // the navigation was cancelled, became a download, or the site's own
  // prompt kept the page. It listens again and acts on what came meanwhile;
  // a socket that closed meanwhile is opened again, and the server sends
  // what went out since the page was served.
  function stayed() {
    var was = conn.state;
    var held = conn.held;
    var lost = was === "leaving" && conn.before === "lost";
    conn.held = [];
    if (was === "reloading") {
      dropNote();
    }
    say((was === "reloading" ? "the reload did not happen" : "the page was not left") +
        (lost ? ": trying again until the server is back" : ": listening again"));
    if (conn.socket && !lost) {
      setState("listening");
      held.forEach(onMessage);
      return;
    }
    if (conn.socket) {
      conn.socket.close();
      conn.socket = null;
    }
    setState(lost ? "lost" : "connecting");
    conn.delay = config.minDelay;
    connect();
  }

  window.addEventListener("beforeunload", function () {
    if (conn.state !== "reloading" && conn.state !== "leaving" && conn.state !== "away") {
      conn.before = conn.state;
      setState("leaving");
    }
  });
  // A page being left closes its socket; that is not a lost server. A page
  // the browser keeps to go back to holds none meanwhile (nor is sent
  // messages while it cannot act on them); it connects anew when shown, with
  // the time it was served, so it is sent what changed meanwhile.
  window.addEventListener("pagehide", function () {
    setState("away");
    conn.held = [];
    var socket = conn.socket;
    conn.socket = null;
    if (socket) {
      socket.close();
    }
    document.documentElement.removeAttribute("data-live-reload");
  });
  window.addEventListener("pageshow", function (event) {
    if (event.persisted) {
      setState("connecting");
      conn.delay = config.minDelay;
      connect();
    }
  });

  // ---- The reader's place, and the first change, across a reload ----
  //
  // Before it reloads the page, the client notes where the reader is (per
  // page path, in the tab's sessionStorage) and, when the page itself may
  // have changed, a short hash of each text block. The next page at that path
  // that the tab loads by reloading takes the note: it goes back to that
  // place, and keeps it while the layout settles (late images, banners push
  // the text down) until a few seconds after load, or until the reader
  // scrolls. The 404 answer shown while the page is missing leaves the note
  // for the page when it comes back. The first text block that differs is
  // outlined for a moment and, when it is off screen, brought into view: it
  // wins over the kept place. localStorage "lumoServer.showChange" = "off"
  // turns that part off.

  // The note's key: the page's path as it is now (a page may have changed
  // its address with history.pushState since it loaded, and reloads at the
  // new one).
  function noteKey() {
    return "lumoServer.place:" + window.location.pathname;
  }
  var blockTags = "h1,h2,h3,h4,h5,h6,p,li,td,th,pre";

  function storage(kind) {
    try {
      return window[kind] || null;
    } catch (e) {
      return null; // storage forbidden
    }
  }

  function readNote() {
    try {
      var text = storage("sessionStorage").getItem(noteKey());
      return text ? JSON.parse(text) : null;
    } catch (e) {
      return null;
    }
  }

  // Whether it could write (or remove) the note.
  function writeNote(value) {
    try {
      var store = storage("sessionStorage");
      if (value) {
        store.setItem(noteKey(), JSON.stringify(value));
      } else {
        store.removeItem(noteKey());
      }
      return true;
    } catch (e) {
      return false; // no storage, or full: the place is not kept
    }
  }

  // A reload that did not happen leaves no note, and the browser's own
  // restoring as it was.
  function dropNote() {
    var found = readNote();
    if (!found || place.standIn) {
      return;
    }
    writeNote(null);
    try {
      window.history.scrollRestoration = found.mode || "auto";
    } catch (e) {
      // read-only here
    }
  }

  function showsChanges() {
    try {
      return storage("localStorage").getItem("lumoServer.showChange") !== "off";
    } catch (e) {
      return true;
    }
  }

  function navigation() {
    try {
      return window.performance.getEntriesByType("navigation")[0] || null;
    } catch (e) {
      return null;
    }
  }

  function wasReloaded() {
    var nav = navigation();
    if (nav) {
      return nav.type === "reload";
    }
    var legacy = window.performance && window.performance.navigation;
    return !!legacy && legacy.type === 1;
  }

  // Whether this is the server's 404 answer standing in for a missing page.
  function isStandIn() {
    var nav = navigation();
    if (nav && nav.responseStatus > 0) {
      return nav.responseStatus >= 400;
    }
    return document.title === "404 Not Found";
  }

  // FNV-1a of a block's text, white space runs read as one space and ends
  // trimmed, so re-indented markup is no change.
  function hash(text) {
    var h = 0x811c9dc5;
    var gap = false;
    var begun = false;
    for (var i = 0; i < text.length; i++) {
      var c = text.charCodeAt(i);
      if (c <= 32 || c === 160) {
        gap = begun;
        continue;
      }
      if (gap) {
        h = Math.imul(h ^ 32, 16777619);
        gap = false;
      }
      begun = true;
      h = Math.imul(h ^ c, 16777619);
    }
    return (h >>> 0).toString(36);
  }

  function blocks() {
    return document.querySelectorAll(blockTags);
  }

  // The text blocks and their hashes as they were when this script ran:
  // both sides of the comparison are taken at that same moment, before the
  // page's later scripts (a renderer, a "3 days ago") rewrite any, so what
  // the page does to itself is never taken for a change.
  var change = { blocks: showsChanges() ? blocks() : [], print: [] };
  for (var b = 0; b < change.blocks.length; b++) {
    change.print.push(hash(change.blocks[b].textContent));
  }

  // Where the blocks `now` differ from `before` (two lists of hashes): the
  // positions in now, in order, of the blocks between the common start and
  // the common end whose text was not there before in that stretch (a block
  // moved within it is no change). Empty when only blocks went away.
  function changedAt(before, now) {
    var head = 0;
    while (head < now.length && head < before.length && now[head] === before[head]) {
      head++;
    }
    var tail = 0;
    while (tail < now.length - head && tail < before.length - head &&
           now[now.length - 1 - tail] === before[before.length - 1 - tail]) {
      tail++;
    }
    var was = {};
    for (var i = head; i < before.length - tail; i++) {
      was[before[i]] = (was[before[i]] || 0) + 1;
    }
    var out = [];
    for (var j = head; j < now.length - tail; j++) {
      if (was[now[j]]) {
        was[now[j]]--;
      } else {
        out.push(j);
      }
    }
    return out;
  }

  // Whether the page shows el at all (not in a closed <details>, a hidden
  // menu, or taken out by a script since).
  function rendered(el) {
    if (!el.isConnected) {
      return false;
    }
    if (el.checkVisibility) {
      return el.checkVisibility({ visibilityProperty: true });
    }
    return el.getClientRects().length > 0;
  }

  // The change to show: the first rendered one in the page's main content
  // (<main>, else its first <article>), else the first rendered one.
  function changeToShow(changed) {
    var shown = changed.filter(rendered);
    var main = document.querySelector("main") || document.querySelector("article");
    for (var i = 0; main && i < shown.length; i++) {
      if (main.contains(shown[i])) {
        return shown[i];
      }
    }
    return shown[0] || null;
  }

  // The reader's place across a reload.
  var place = {
    standIn: isStandIn(), // this is the 404 page standing in for the page
    note: null, // the note this page took
    hold: null, // what to keep in view: {x, y}, or {el} for a change
    lastX: 0, // where the client last put the page
    lastY: 0,
    loadDone: false,
    moved: false, // the reader scrolled (or typed, clicked, touched)
    layout: null // watches the page's size while the place is held
  };

  function scrollToPlace(x, y) {
    try {
      window.scrollTo({ left: x, top: y, behavior: "instant" });
    } catch (e) {
      window.scrollTo(x, y);
    }
  }

  function center(el) {
    try {
      el.scrollIntoView({ block: "center", behavior: "instant" });
    } catch (e) {
      el.scrollIntoView(true);
    }
  }

  function keep() {
    if (!place.hold) {
      return;
    }
    if (place.hold.el) {
      center(place.hold.el);
    } else {
      scrollToPlace(place.hold.x, place.hold.y);
    }
    place.lastX = window.pageXOffset;
    place.lastY = window.pageYOffset;
  }

  var readerEvents = ["wheel", "touchstart", "keydown", "mousedown"];

  function onReader() {
    place.moved = true;
    letGo();
  }

  // A scroll the client did not make (once the page has loaded: before
  // that the browser may scroll to a fragment) is the reader's.
  function onScroll() {
    if (place.loadDone && place.hold && (Math.abs(window.pageYOffset - place.lastY) > 2 ||
                                         Math.abs(window.pageXOffset - place.lastX) > 2)) {
      onReader();
    }
  }

  // Where html and body are as tall as the window (html, body { height:
  // 100% }) neither changes size as the content grows: the scrolling
  // element's height, looked at each frame while the place is held, does.
  function watchHeight() {
    var scroller = document.scrollingElement || document.documentElement;
    var last = scroller.scrollHeight;
    (function frame() {
      if (!place.hold || !window.requestAnimationFrame) {
        return;
      }
      if (scroller.scrollHeight !== last) {
        last = scroller.scrollHeight;
        keep();
      }
      window.requestAnimationFrame(frame);
    })();
  }

  function letGo() {
    if (!place.hold) {
      return;
    }
    place.hold = null;
    if (place.layout) {
      place.layout.disconnect();
    }
    readerEvents.forEach(function (type) {
      window.removeEventListener(type, onReader, true);
    });
    window.removeEventListener("scroll", onScroll, true);
    // The browser's own restoring is back for reloads by hand.
    if (conn.state !== "reloading" && place.note.mode) {
      try {
        window.history.scrollRestoration = place.note.mode;
      } catch (e) {
        // read-only here
      }
    }
  }

  // Before a reload: where the reader is, and what the page shows when it
  // may have changed. A stand-in keeps the note it found for the page.
  function notePlace(changed) {
    var found = readNote();
    if (!(place.standIn && found)) {
      var at = place.hold && !place.hold.el ? place.hold :
          { x: window.pageXOffset, y: window.pageYOffset };
      var written = writeNote({
        x: at.x,
        y: at.y,
        mode: place.note ? place.note.mode : window.history.scrollRestoration,
        blocks: changed && !place.standIn && showsChanges() ? change.print.join(" ") : null
      });
      if (!written) {
        return; // without a note, the browser's own restoring is the best there is
      }
    }
    // The client puts the page back itself, as the layout settles.
    try {
      window.history.scrollRestoration = "manual";
    } catch (e) {
      // the browser restores on its own
    }
  }

  function describe(el) {
    var text = el.textContent.replace(/\s+/g, " ").trim();
    return "<" + el.tagName.toLowerCase() + "> \"" +
        (text.length > 40 ? text.slice(0, 40) + "..." : text) + "\"";
  }

  // Outlines el for a moment (an outline moves nothing else), then fades
  // it, at once under reduced motion. An animation on the element, which
  // leaves the page's own style as it is: its style attribute, what its
  // scripts set meanwhile, its own !important rules.
  function mark(el) {
    el.setAttribute("data-live-reload-change", "");
    function end() {
      el.removeAttribute("data-live-reload-change");
    }
    var on = { outlineStyle: "solid", outlineWidth: "3px", outlineOffset: "2px",
               outlineColor: "#f90" };
    if (!el.animate) {
      markRule();
      setTimeout(end, config.mark);
      return;
    }
    var calm = window.matchMedia && window.matchMedia("(prefers-reduced-motion: reduce)").matches;
    var total = config.mark + (calm ? 0 : config.fade);
    var frames = [on, copy(on, { offset: config.mark / total })];
    if (!calm) {
      frames.push(copy(on, { outlineColor: "rgba(255, 153, 0, 0)" }));
    }
    var anim = el.animate(frames, { duration: total });
    anim.onfinish = anim.oncancel = end;
  }

  function copy(from, extra) {
    var out = {};
    for (var k in from) {
      out[k] = from[k];
    }
    for (var e in extra) {
      out[e] = extra[e];
    }
    return out;
  }

  // Where there are no animations: a rule for the marking attribute, added
  // once, so the element's own style is still left alone.
  function markRule() {
    if (document.getElementById("lumoServer-mark")) {
      return;
    }
    var style = document.createElement("style");
    style.id = "lumoServer-mark";
    style.textContent =
        "[data-live-reload-change] { outline: 3px solid #f90; outline-offset: 2px; }";
    (document.head || document.documentElement).appendChild(style);
  }

  // The first block that differs from the noted ones (or was added).
  function showChange(before) {
    var changed = changedAt(before, change.print).map(function (i) {
      return change.blocks[i];
    });
    if (!changed.length) {
      say("no text changed");
      return;
    }
    var el = changeToShow(changed);
    if (!el) {
      say("the text changed only where the page does not show it: " + describe(changed[0]));
      return;
    }
    var box = el.getBoundingClientRect();
    var inView = box.bottom > 0 && box.top < window.innerHeight;
    if (inView) {
      say("first change, " + describe(el) + ", is in view");
    } else if (place.moved) {
      say("first change, " + describe(el) + ", left off screen: you have scrolled");
    } else {
      say("first change, " + describe(el) + ", brought into view");
      place.hold = place.hold || {};
      place.hold.el = el;
      keep();
    }
    mark(el);
  }

  function onLoad() {
    place.loadDone = true;
    keep();
    if (place.note.blocks && showsChanges()) {
      showChange(place.note.blocks.split(" "));
    }
    setTimeout(letGo, config.settle);
  }

  // Takes the note left for this page, when the tab reloaded it.
  function takeNote() {
    var found = readNote();
    if (!found || place.standIn) {
      return;
    }
    writeNote(null);
    if (!wasReloaded()) {
      return;
    }
    place.note = found;
    place.hold = { x: place.note.x, y: place.note.y };
    keep();
    readerEvents.forEach(function (type) {
      window.addEventListener(type, onReader, { capture: true, passive: true });
    });
    window.addEventListener("scroll", onScroll, true);
    if (window.ResizeObserver) {
      place.layout = new ResizeObserver(keep);
      place.layout.observe(document.documentElement);
      if (document.body) {
        place.layout.observe(document.body);
      }
    }
    watchHeight();
    if (document.readyState === "complete") {
      onLoad();
    } else {
      window.addEventListener("load", onLoad);
    }
  }

  takeNote();
  watchLoads();
  connect();
})();
