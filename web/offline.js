// The page kept for use with no network: registers the service worker
// (sw.js), which keeps the page's files once it has been opened over https
// or from localhost, and offers a new build when one has come.
"use strict";

(() => {
  const container = navigator.serviceWorker;
  // Served over plain http from another machine, the page is no "secure
  // context" and has no service workers at all: it works, only not offline.
  if (!container) return;
  const notice = document.getElementById("update");

  // A new build, installed and waiting: it takes over only when every tab
  // of the page is closed (reloading the only one does not do), or when
  // asked to, and then this page reloads with it, all of it new. Asked in
  // another tab, it has taken over already.
  function offer(worker) {
    notice.hidden = false;
    notice.querySelector("button").onclick = () => {
      if (worker.state === "activated") location.reload();
      worker.addEventListener("statechange", () => {
        if (worker.state === "activated") location.reload();
      });
      worker.postMessage("take-over");
    };
  }

  container.register("sw.js").then((registration) => {
    // Waiting already: found by another tab, or while this one loaded (a
    // registration resolves only once an install under way has ended).
    if (registration.waiting && registration.active) offer(registration.waiting);
    registration.addEventListener("updatefound", () => {
      const worker = registration.installing;
      worker.addEventListener("statechange", () => {
        // With no worker active this is the first one, which takes over
        // by itself: nothing to offer.
        if (worker.state === "installed" && registration.active) offer(worker);
      });
    });
  }).catch(() => {
    // Opened from a file: the browser has service workers but refuses one
    // there. The page works as it is, with the files it was opened from.
  });
})();
