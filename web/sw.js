// keldro's service worker: keeps the page's own files so that the page
// opens with no network once it has been visited, served over https or
// from localhost. It keeps nothing else and sends nothing anywhere: logs
// never pass through it (the page reads them from the File it is given).
//
// The build fills in the three strings below (web/service_worker.cmake):
// the files of the page, the same list the zip is made of, each file's
// SHA-256, and a hash of them all. A new build thus gives a new sw.js,
// which the browser finds on its own at the next visit with a network, and
// a new cache, filled whole before it is used.
"use strict";

const FILES = "@KELDRO_PAGE_FILES@".split(" ");
const DIGESTS = "@KELDRO_PAGE_DIGESTS@".split(" ");
const PREFIX = `keldro ${self.registration.scope} `;
const CACHE = PREFIX + "@KELDRO_PAGE_HASH@";

const hex = (buffer) => Array.from(new Uint8Array(buffer), (b) => b.toString(16).padStart(2, "0")).join("");

// Every file of this build or none: a file that fails, or whose bytes are
// not this build's (a server whose files are being replaced one by one
// sends the new sw.js beside old files), fails the install; its cache
// goes, and the worker before (if any) goes on with its own. The browser
// tries again at a later visit.
self.addEventListener("install", (event) => {
  event.waitUntil(caches.open(CACHE).then((cache) => Promise.all(FILES.map(async (file, i) => {
    // `reload`: past the browser's HTTP cache. A server that sends only
    // Last-Modified (python3 -m http.server does) lets the browser keep a
    // file for a tenth of its age without asking, so a new cache would
    // be filled with the old files.
    const response = await fetch(new Request(file, {cache: "reload"}));
    if (!response.ok) throw new Error(`${file}: HTTP ${response.status}`);
    const bytes = await response.arrayBuffer();
    if (hex(await crypto.subtle.digest("SHA-256", bytes)) !== DIGESTS[i]) {
      throw new Error(`${file}: not the bytes of this build`);
    }
    // A copy, not the response: one that came through a redirect (a host
    // that sends index.html on to its folder, say) cannot answer a page's
    // navigation. The bytes are the decoded ones: the headers of a
    // compressed answer would no longer fit them.
    const headers = new Headers(response.headers);
    headers.delete("Content-Encoding");
    headers.delete("Content-Length");
    await cache.put(file, new Response(bytes, {status: response.status,
                                               statusText: response.statusText, headers}));
  }))).catch(async (error) => {
    await caches.delete(CACHE);
    throw error;
  }));
});

self.addEventListener("activate", (event) => {
  // The caches of earlier builds of this page (the same scope) go.
  event.waitUntil(caches.keys().then((names) => Promise.all(names
    .filter((name) => name.startsWith(PREFIX) && name !== CACHE)
    .map((name) => caches.delete(name)))));
});

// The page asks a waiting worker to take over (its "Use it now"): a
// waiting worker would otherwise wait for every tab of the page to close,
// and reloading the only one does not count.
self.addEventListener("message", (event) => {
  if (event.data === "take-over") self.skipWaiting();
});

// The page's files come from this build's cache, every one of them, so
// that a page never runs with files of two builds; the folder itself is
// its index.html. Anything else goes to the network as if there were no
// worker.
self.addEventListener("fetch", (event) => {
  const request = event.request;
  if (request.method !== "GET") return;
  const url = new URL(request.url);
  const scope = self.registration.scope;
  const path = (url.origin + url.pathname).startsWith(scope)
    ? (url.origin + url.pathname).slice(scope.length) : null;
  const file = path === "" ? "index.html" : path;
  if (file === null || !FILES.includes(file)) return;
  event.respondWith(caches.open(CACHE)
    .then((cache) => cache.match(file))
    .then((response) => response || fetch(request)));
});
