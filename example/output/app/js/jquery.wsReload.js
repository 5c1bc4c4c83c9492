// Live reload for pages served by lumoServer.
//
// The server rewrites the address entry below to its own WebSocket endpoint
// when it serves this file, so the site itself never carries an address.
// Any message from the server means "something changed": reload the page.
// When the connection drops (the server was restarted), try again with a
// short back-off and reload once the server is back, so the page shows what
// was built while it was away.
(function () {
  "use strict";

  var config = {
    url: "ws://127.0.0.1:7010/ws",
    minDelay: 250,
    maxDelay: 4000
  };

  var delay = config.minDelay;
  var lost = false;
  var leaving = false;

  function connect() {
    var socket;
    try {
      socket = new WebSocket(config.url);
    } catch (e) {
      retry();
      return;
    }
    socket.onopen = function () {
      delay = config.minDelay;
      // Lets tools (and tests) see that the page is listening for reloads.
      document.documentElement.setAttribute("data-live-reload", "connected");
      if (lost) {
        window.location.reload();
      }
    };
    socket.onmessage = function () {
      window.location.reload();
    };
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
