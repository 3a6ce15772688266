"""The browsers the page's tests drive, one small adapter per engine, all
with the same few calls:

    chromium  Debian's Chromium through chromedriver (classic WebDriver,
              with Chromium's DevTools calls where it has them)
    webkit    WebKitGTK's MiniBrowser through WebKitWebDriver (classic
              WebDriver), in an Xvfb of its own: MiniBrowser has no
              headless mode, and with no display a session hangs
    firefox   Debian's Firefox ESR spoken to in WebDriver BiDi (Debian has
              no geckodriver), headless

    browser = start("firefox", downloads, dark=False)

Scripts are function bodies that read `arguments` and may return a promise,
which is awaited. What an engine cannot do is a capability left False, so
that a test says why it is skipped rather than pretending:

    cdp          Chromium's DevTools calls (manifest, installability)
    downloads    a click on a download link saves a file in `downloads`;
                 where it does not (WebKit), saved() reads the link's
                 blob: URL back in the page instead
    load_errors  errors thrown while a document loads are caught (a script
                 run before the page's own)
    host_map     another host name can be sent to 127.0.0.1
"""
import asyncio
import base64
import json
import os
import re
import select
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import urllib.error
import urllib.request

ENGINES = ("chromium", "firefox", "webkit")
ELEMENT = "element-6066-11e4-a52e-4f735466cecf"
TAB, ENTER, END, HOME, UP, PAGE_UP, PAGE_DOWN = ("\ue004", "\ue007", "\ue010", "\ue011", "\ue013",
                                                  "\ue00e", "\ue00f")

# Read before the page's own scripts where an engine can (and right after
# loading where it cannot): what the page left unhandled, the consumer it
# gives the launch queue, and the download links clicked (name, blob: URL).
WATCH = """if (!window.keldroErrors) {
  window.keldroErrors = [];
  window.keldroSaved = [];
  addEventListener('error', (e) => keldroErrors.push(String(e.message)));
  addEventListener('unhandledrejection', (e) => keldroErrors.push('unhandled: ' + String(e.reason)));
  addEventListener('click', (e) => {
    const a = e.target && e.target.closest && e.target.closest('a[download]');
    if (a) keldroSaved.push([a.download, a.href]);
  }, true);
  if (window.launchQueue) {
    const setConsumer = launchQueue.setConsumer.bind(launchQueue);
    launchQueue.setConsumer = (consumer) => { window.keldroLaunch = consumer; setConsumer(consumer); };
  }
}"""
# The bytes behind URL arguments[0], base64; 'failed: ...' if they cannot be had.
URL_BYTES = """return fetch(arguments[0]).then((r) => r.arrayBuffer()).then((buffer) => {
  const bytes = new Uint8Array(buffer);
  let text = '';
  for (let i = 0; i < bytes.length; i += 8192) text += String.fromCharCode(...bytes.subarray(i, i + 8192));
  return btoa(text);
}, (e) => 'failed: ' + e);"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def private_home():
    """A folder for HOME and the XDG folders: the browsers write there."""
    home = tempfile.mkdtemp(prefix="keldro-home-")
    env = dict(os.environ, HOME=home, XDG_CACHE_HOME=os.path.join(home, ".cache"),
               XDG_CONFIG_HOME=os.path.join(home, ".config"),
               XDG_DATA_HOME=os.path.join(home, ".local", "share"))
    return home, env


def processes(root):
    """{pid: (name, peak resident KiB, renders pages)} of the processes
    under `root` (a pid). The renderers: Chromium's renderers, WebKit's web
    processes, Firefox's content processes for web pages and files (not its
    own pages')."""
    children, info = {}, {}
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/status" % pid) as f:
                status = dict(line.split(":", 1) for line in f if ":" in line)
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                cmdline = f.read().replace(b"\0", b" ").decode(errors="replace")
        except OSError:
            continue
        children.setdefault(int(status["PPid"]), []).append(int(pid))
        info[int(pid)] = (status["Name"].strip(), cmdline,
                          int(status.get("VmHWM", "0 kB").split()[0]))
    found, todo = {}, [root]
    while todo:
        pid = todo.pop()
        todo += children.get(pid, [])
        if pid not in info:
            continue
        name, cmdline, peak = info[pid]
        kind = re.search(r"--type=(\S+)", cmdline)
        renders = (kind is not None and kind.group(1) == "renderer" or name.startswith("WebKitWebProces")
                   or name in ("Web Content", "Isolated Web Co", "file:// Content"))
        found[pid] = (kind.group(1) if kind else name, peak, renders)
    return found


def forget_peaks(root):
    """Starts the peak memory of the browser's processes afresh (Linux's
    clear_refs)."""
    for pid in processes(root):
        try:
            with open("/proc/%d/clear_refs" % pid, "w") as f:
                f.write("5")
        except OSError:
            pass


def peak_memory(root):
    """The peak resident memory of the browser's processes under `root`
    since forget_peaks(), as text: the largest renderer's and the largest
    other process's, each with its name."""
    found = processes(root).values()
    said = []
    for renders, what in ((True, "renderer"), (False, "other process")):
        peaks = [(peak, name) for name, peak, r in found if r == renders]
        if peaks:
            peak, name = max(peaks)
            said.append("%s %.0f MiB (%s)" % (what, peak / 1024, name))
    return ", ".join(said) or "unknown"


class Browser:
    """What every adapter offers; see the module's text."""
    engine = ""
    cdp = downloads = load_errors = host_map = False
    # The widest a window asked to be 400 CSS pixels wide comes out.
    narrowest = 420

    def __init__(self, downloads_dir):
        self.downloads_dir = downloads_dir
        self.pid = None  # the process the browser's processes descend from

    def version(self):
        """The browser's name and version, as it gives them."""
        raise NotImplementedError

    def saved(self, name, size=None, timeout=120):
        """The bytes of the download `name` once saved whole (of `size`
        bytes if given), or None."""
        if self.downloads:
            # Firefox makes the file empty at once and fills it at the end
            # (from name.part): of a size not known, it is whole once
            # nothing is left in name.part and its size holds.
            path = os.path.join(self.downloads_dir, name)
            deadline = time.monotonic() + timeout
            last = None
            while True:
                now = os.path.getsize(path) if os.path.exists(path) else None
                if now is not None and not os.path.exists(path + ".part") and (
                        now == size if size is not None else now > 0 and now == last):
                    with open(path, "rb") as f:
                        return f.read()
                if time.monotonic() > deadline:
                    return None
                last = now
                time.sleep(0.2)
        deadline = time.monotonic() + timeout
        while True:
            urls = [url for saved, url in self.script("return window.keldroSaved || []")
                    if saved == name]
            if urls:
                got = self.script(URL_BYTES, urls[-1])
                data = None if got.startswith("failed") else base64.b64decode(got)
                if data is not None and (size is None or len(data) == size):
                    return data
            if time.monotonic() > deadline:
                return None
            time.sleep(0.1)

    def forget_saved(self, name):
        """Forgets an earlier download of `name`, so that saved() waits for
        the next one."""
        path = os.path.join(self.downloads_dir, name)
        if os.path.exists(path):
            os.remove(path)
        if not self.downloads:
            self.script("window.keldroSaved = (window.keldroSaved || [])"
                        ".filter(([n]) => n !== arguments[0]);", name)

    def wait_for(self, source, timeout=600, *args):
        deadline = time.monotonic() + timeout
        while True:
            value = self.script(source, *args)
            if value:
                return value
            if time.monotonic() > deadline:
                raise RuntimeError("timed out waiting for: " + source)
            time.sleep(0.1)

    def pick(self, paths):
        """Hands the files `paths` to the page's file picker."""
        self.set_files(self.find("#picker"), paths)

    def errors(self):
        """What the page left unhandled since last asked."""
        return self.script("return window.keldroErrors ? keldroErrors.splice(0) : []")


# --- classic WebDriver: Chromium and WebKit ----------------------------------

class Classic(Browser):
    def __init__(self, downloads_dir, command, caps, env=None, ready_timeout=30):
        super().__init__(downloads_dir)
        self.port = free_port()
        # What the driver and its browser say, for the reason of a failure.
        self.said = tempfile.TemporaryFile()
        self.driver = subprocess.Popen(command + ["--port=%d" % self.port], env=env,
                                       stdout=self.said, stderr=self.said)
        self.pid = self.driver.pid
        self.session = None
        deadline = time.monotonic() + ready_timeout
        while True:
            try:
                self.call("GET", "/status", timeout=5)
                break
            except (urllib.error.URLError, ConnectionError, RuntimeError):
                if time.monotonic() > deadline or self.driver.poll() is not None:
                    self.quit()
                    raise RuntimeError("%s did not start" % command[0])
                time.sleep(0.1)
        try:
            # A session that cannot open its browser may hang: bounded.
            made = self.call("POST", "/session", {"capabilities": {"alwaysMatch": caps}}, timeout=90)
        except Exception as e:
            self.quit()
            self.said.seek(0)
            raise RuntimeError("%s; its output ends: %r" % (e, self.said.read()[-600:]))
        self.session = made["sessionId"]
        self.capabilities = made.get("capabilities", {})

    def call(self, method, path, body=None, timeout=600):
        data = json.dumps(body).encode() if body is not None else None
        request = urllib.request.Request("http://127.0.0.1:%d%s" % (self.port, path), data=data,
                                         method=method,
                                         headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(request, timeout=timeout) as response:
                value = json.loads(response.read().decode())
                return value["value"] if "value" in value else value
        except urllib.error.HTTPError as e:
            raise RuntimeError("WebDriver %s %s: %s" % (method, path, e.read().decode()[:500]))
        except socket.timeout:
            raise RuntimeError("WebDriver %s %s: no answer in %d s" % (method, path, timeout))

    def s(self, path):
        return "/session/%s%s" % (self.session, path)

    def open(self, url):
        self.call("POST", self.s("/url"), {"url": url})
        if not self.load_errors:
            self.script(WATCH)

    def find(self, css):
        return self.call("POST", self.s("/element"), {"using": "css selector", "value": css})[ELEMENT]

    def element(self, handle):
        """An element found by find(), as an argument of script()."""
        return {ELEMENT: handle}

    def set_files(self, element, paths):
        self.call("POST", self.s("/element/%s/value" % element), {"text": "\n".join(paths)})

    def script(self, source, *args):
        return self.call("POST", self.s("/execute/sync"), {"script": source, "args": list(args)})

    def actions(self, actions):
        self.call("POST", self.s("/actions"), {"actions": actions})

    def keys(self, *keys):
        """Presses and releases each key in turn, on whatever has the focus."""
        steps = []
        for key in keys:
            steps += [{"type": "keyDown", "value": key}, {"type": "keyUp", "value": key}]
        self.actions([{"type": "key", "id": "keyboard", "actions": steps}])

    def pointer_move(self, x, y):
        """Moves the mouse to (x, y) of the window's viewport."""
        self.actions([{"type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"},
                       "actions": [{"type": "pointerMove", "duration": 0, "x": int(x), "y": int(y),
                                    "origin": "viewport"}]}])

    def window_size(self, width, height):
        self.call("POST", self.s("/window/rect"), {"width": width, "height": height})

    def screenshot(self):
        """A PNG of the viewport."""
        return base64.b64decode(self.call("GET", self.s("/screenshot")))

    def tab(self):
        return self.call("GET", self.s("/window"))

    def new_tab(self):
        """Opens a tab and turns to it; returns the tab it was on."""
        was = self.tab()
        self.to_tab(self.call("POST", self.s("/window/new"), {"type": "tab"})["handle"])
        return was

    def to_tab(self, tab):
        self.call("POST", self.s("/window"), {"handle": tab})

    def quit(self):
        try:
            if self.session:
                self.call("DELETE", self.s(""), timeout=30)
        except Exception:
            pass
        finally:
            self.driver.terminate()
            try:
                self.driver.wait(10)
            except subprocess.TimeoutExpired:
                self.driver.kill()
                self.driver.wait()


class Chromium(Classic):
    engine = "chromium"
    cdp = downloads = load_errors = host_map = True

    def __init__(self, downloads_dir, dark=False, extra_args=(), host_map=None):
        self.home, env = private_home()
        self.profile = os.path.join(self.home, "profile")
        args = ["--headless", "--disable-gpu", "--no-first-run", "--no-default-browser-check",
                "--disable-background-networking", "--disable-component-update",
                "--disable-sync", "--disable-dev-shm-usage", "--user-data-dir=" + self.profile]
        if os.geteuid() == 0:
            args.append("--no-sandbox")
        if host_map:
            args.append("--host-resolver-rules=MAP %s 127.0.0.1" % host_map)
        prefs = {"download.default_directory": downloads_dir,
                 "download.prompt_for_download": False,
                 "profile.default_content_setting_values.automatic_downloads": 1}
        caps = {"browserName": "chrome", "goog:loggingPrefs": {"browser": "ALL"},
                "goog:chromeOptions": {"binary": shutil.which("chromium") or "chromium",
                                       "args": args + list(extra_args), "prefs": prefs}}
        try:
            super().__init__(downloads_dir, ["chromedriver"], caps, env=env)
        except Exception:
            shutil.rmtree(self.home, ignore_errors=True)
            raise
        try:
            # Headless Chromium saves downloads only when told where.
            self.devtools("Browser.setDownloadBehavior", behavior="allow", downloadPath=downloads_dir)
            self.watch()
            if dark:
                self.devtools("Emulation.setEmulatedMedia",
                              features=[{"name": "prefers-color-scheme", "value": "dark"}])
        except Exception:
            self.quit()
            raise

    def devtools(self, command, **params):
        return self.call("POST", self.s("/goog/cdp/execute"), {"cmd": command, "params": params})

    def watch(self):
        """WATCH in each document of the tab that has the driver's focus."""
        self.devtools("Page.addScriptToEvaluateOnNewDocument", source=WATCH)

    def new_tab(self):
        was = super().new_tab()
        self.watch()
        return was

    def version(self):
        return "Chromium " + self.capabilities.get("browserVersion", "?")

    def disable_cache(self):
        """Turns the HTTP cache off: what comes then comes from the page's
        service worker. @return whether the engine could."""
        self.devtools("Network.enable")
        self.devtools("Network.setCacheDisabled", cacheDisabled=True)
        return True

    def errors(self):
        """The page's error events, and the console's errors (a page opened
        from a file has no unhandledrejection events: its scripts' errors
        are muted)."""
        console = [entry["message"] for entry in self.call("POST", self.s("/se/log"),
                                                           {"type": "browser"})
                   if entry["level"] == "SEVERE"]
        return super().errors() + console

    def quit(self):
        try:
            super().quit()
        finally:
            shutil.rmtree(self.home, ignore_errors=True)


def start_xvfb():
    """(Xvfb process, display) of a new X server."""
    read, write = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "1280x1024x24",
                             "-nolisten", "tcp"], pass_fds=(write,),
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write)
    # The number, then a newline, in writes of their own: the pipe is read
    # to the newline, since Xvfb dies if it cannot write it.
    said = b""
    deadline = time.monotonic() + 30
    while not said.endswith(b"\n") and time.monotonic() < deadline:
        ready, _, _ = select.select([read], [], [], max(0, deadline - time.monotonic()))
        chunk = os.read(read, 64) if ready else b""
        if not chunk:
            break
        said += chunk
    os.close(read)
    number = said.decode().strip()
    if not said.endswith(b"\n") or not number.isdigit():
        xvfb.kill()
        xvfb.wait()
        raise RuntimeError("Xvfb gave no display")
    return xvfb, ":" + number


def minibrowser():
    """WebKitGTK's MiniBrowser, which WebKitWebDriver starts."""
    for folder in sorted(os.listdir("/usr/lib")):
        for api in ("webkit2gtk-4.1", "webkitgtk-6.0", "webkit2gtk-4.0"):
            path = os.path.join("/usr/lib", folder, api, "MiniBrowser")
            if os.access(path, os.X_OK):
                return path
    return None


class WebKit(Classic):
    engine = "webkit"
    narrowest = 460  # MiniBrowser's toolbar keeps its window 447 wide

    def __init__(self, downloads_dir, dark=False):
        self.home, env = private_home()
        self.xvfb = None
        self.x_alive = None  # whether the X server was running when stopped
        try:
            self.xvfb, env["DISPLAY"] = start_xvfb()
            env.pop("WAYLAND_DISPLAY", None)
            args = ["--automation"] + (["--dark-mode"] if dark else [])
            caps = {"browserName": "MiniBrowser",
                    "webkitgtk:browserOptions": {"binary": minibrowser() or "MiniBrowser",
                                                 "args": args}}
            super().__init__(downloads_dir, ["WebKitWebDriver"], caps, env=env)
        except Exception as e:
            # Whether the X server outlived the failure tells a MiniBrowser
            # that could not start from an X server that died under it.
            self._clean()
            if self.x_alive is None:
                raise
            # The note first: the reason is cut short where it is reported.
            raise RuntimeError("its X server %s: %s"
                               % ("running" if self.x_alive else "gone", e)) from e

    def version(self):
        return "WebKitGTK %s (MiniBrowser)" % self.capabilities.get("browserVersion", "?")

    def disable_cache(self):
        return False

    def _clean(self):
        if self.xvfb:
            self.x_alive = self.xvfb.poll() is None
            self.xvfb.terminate()
            self.xvfb.wait(10)
            self.xvfb = None
        shutil.rmtree(self.home, ignore_errors=True)

    def quit(self):
        try:
            super().quit()
        finally:
            self._clean()


# --- WebDriver BiDi: Firefox -----------------------------------------------------

def to_remote(value):
    """A Python value as a BiDi local value."""
    if value is None:
        return {"type": "null"}
    if isinstance(value, bool):
        return {"type": "boolean", "value": value}
    if isinstance(value, (int, float)):
        return {"type": "number", "value": value}
    if isinstance(value, str):
        return {"type": "string", "value": value}
    if isinstance(value, (list, tuple)):
        return {"type": "array", "value": [to_remote(v) for v in value]}
    if isinstance(value, dict) and "sharedId" in value:
        return value
    if isinstance(value, dict):
        return {"type": "object", "value": [[k, to_remote(v)] for k, v in value.items()]}
    raise TypeError("no BiDi form for %r" % (value,))


def from_remote(value):
    """A BiDi remote value as a Python value (a node as its reference)."""
    kind = value.get("type")
    if kind in ("undefined", "null"):
        return None
    if kind in ("string", "boolean"):
        return value["value"]
    if kind == "number":
        number = value["value"]
        return number if not isinstance(number, str) else float(number.replace("Infinity", "inf"))
    if kind in ("array", "set"):
        return [from_remote(v) for v in value.get("value", [])]
    if kind == "object":
        return {k if isinstance(k, str) else from_remote(k): from_remote(v)
                for k, v in value.get("value", [])}
    if kind == "node":
        return {"sharedId": value["sharedId"]}
    return value.get("value")


class Firefox(Browser):
    engine = "firefox"
    downloads = load_errors = host_map = True

    def __init__(self, downloads_dir, dark=False, host_map=None):
        super().__init__(downloads_dir)
        import websockets  # Debian's python3-websockets
        self.websockets = websockets
        self.home, env = private_home()
        self.profile = os.path.join(self.home, "profile")
        os.mkdir(self.profile)
        prefs = {
            # Downloads straight into the folder, never a dialog.
            "browser.download.folderList": 2, "browser.download.dir": downloads_dir,
            "browser.download.useDownloadDir": True,
            "browser.download.always_ask_before_handling_new_types": False,
            "browser.download.start_downloads_in_tmp_dir": False,
            "browser.download.alwaysOpenPanel": False,
            "browser.download.manager.addToRecentDocs": False,
            "browser.helperApps.neverAsk.saveToDisk":
                "text/csv,application/zip,image/png,application/octet-stream",
            "ui.systemUsesDarkTheme": 1 if dark else 0,
            "layout.css.prefers-color-scheme.content-override": 0 if dark else 1,
            "app.update.disabledForTesting": True, "browser.shell.checkDefaultBrowser": False,
            "datareporting.policy.dataSubmissionEnabled": False,
            "toolkit.telemetry.reportingpolicy.firstRun": False,
        }
        if host_map:
            prefs["network.dns.localDomains"] = host_map  # answered with 127.0.0.1
        with open(os.path.join(self.profile, "user.js"), "w") as f:
            for name, value in prefs.items():
                f.write("user_pref(%s, %s);\n" % (json.dumps(name), json.dumps(value)))
        self.firefox = subprocess.Popen(
            [shutil.which("firefox-esr") or "firefox-esr", "--headless", "--remote-debugging-port=0",
             "--profile", self.profile, "--no-remote"],
            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.pid = self.firefox.pid
        self.loop = asyncio.new_event_loop()
        self.thread = threading.Thread(target=self.loop.run_forever, daemon=True)
        self.thread.start()
        self.socket = None
        self.next_id = 0
        self.pending = {}
        self.console = []
        self.context = None
        try:
            url = self._listening(60)
            self._run(self._connect(url + "/session"), 30)
            made = self.call("session.new", {"capabilities": {"alwaysMatch": {}}})
            self.capabilities = made.get("capabilities", {})
            self.call("session.subscribe", {"events": ["log.entryAdded"]})
            self.call("script.addPreloadScript", {"functionDeclaration": "() => {%s}" % WATCH})
            self.context = self.call("browsingContext.getTree", {})["contexts"][0]["context"]
        except Exception:
            self.quit()
            raise

    def _listening(self, timeout):
        """The BiDi address Firefox says it listens on."""
        deadline = time.monotonic() + timeout
        seen = b""
        while time.monotonic() < deadline:
            ready, _, _ = select.select([self.firefox.stderr], [], [], 1)
            if ready:
                chunk = os.read(self.firefox.stderr.fileno(), 4096)
                if not chunk:
                    break
                seen += chunk
                m = re.search(rb"WebDriver BiDi listening on (ws://\S+)", seen)
                if m:
                    # The rest of its output, unread, must not fill the pipe.
                    threading.Thread(target=self._drain, daemon=True).start()
                    return m.group(1).decode()
        raise RuntimeError("Firefox gave no WebDriver BiDi address: %r" % seen[-300:])

    def _drain(self):
        try:
            while os.read(self.firefox.stderr.fileno(), 65536):
                pass
        except OSError:
            pass

    def _run(self, coroutine, timeout):
        return asyncio.run_coroutine_threadsafe(coroutine, self.loop).result(timeout)

    async def _connect(self, url):
        self.socket = await self.websockets.connect(url, max_size=None, ping_interval=None)
        self.loop.create_task(self._receive())

    async def _receive(self):
        try:
            async for text in self.socket:
                message = json.loads(text)
                if "id" in message and message["id"] in self.pending:
                    self.pending.pop(message["id"]).set_result(message)
                elif message.get("method") == "log.entryAdded":
                    entry = message["params"]
                    if entry.get("level") == "error":
                        self.console.append(entry.get("text") or "")
        except Exception:
            pass
        for future in self.pending.values():
            if not future.done():
                future.set_exception(RuntimeError("Firefox closed the connection"))

    async def _send(self, method, params):
        self.next_id += 1
        future = self.loop.create_future()
        self.pending[self.next_id] = future
        await self.socket.send(json.dumps({"id": self.next_id, "method": method, "params": params}))
        return await future

    def call(self, method, params, timeout=600):
        try:
            message = self._run(self._send(method, params), timeout)
        except TimeoutError:
            raise RuntimeError("BiDi %s: no answer in %d s" % (method, timeout))
        if message.get("type") == "error" or "error" in message:
            raise RuntimeError("BiDi %s: %s: %s" % (method, message.get("error"),
                                                    str(message.get("message"))[:500]))
        return message["result"]

    def version(self):
        return "Firefox %s" % self.capabilities.get("browserVersion", "?")

    def open(self, url):
        self.call("browsingContext.navigate", {"context": self.context, "url": url, "wait": "complete"})

    def script(self, source, *args):
        result = self.call("script.callFunction", {
            "functionDeclaration": "function() {\n%s\n}" % source, "awaitPromise": True,
            "arguments": [to_remote(a) for a in args], "target": {"context": self.context},
            "resultOwnership": "none", "serializationOptions": {"maxObjectDepth": 20}})
        if result.get("type") == "exception":
            details = result.get("exceptionDetails", {})
            raise RuntimeError("script: %s" % details.get("text", details))
        return from_remote(result["result"])

    def find(self, css):
        found = self.script("return document.querySelector(arguments[0]);", css)
        if not found:
            raise RuntimeError("no element %s" % css)
        return found

    def element(self, handle):
        return handle

    def set_files(self, element, paths):
        self.call("input.setFiles", {"context": self.context, "element": element, "files": list(paths)})

    def actions(self, actions):
        self.call("input.performActions", {"context": self.context, "actions": actions})
        self.call("input.releaseActions", {"context": self.context})

    keys = Classic.keys
    pointer_move = Classic.pointer_move

    def window_size(self, width, height):
        self.call("browsingContext.setViewport", {"context": self.context,
                                                  "viewport": {"width": width, "height": height}})

    def screenshot(self):
        return base64.b64decode(self.call("browsingContext.captureScreenshot",
                                          {"context": self.context})["data"])

    def tab(self):
        return self.context

    def new_tab(self):
        was = self.context
        self.context = self.call("browsingContext.create", {"type": "tab"})["context"]
        return was

    def to_tab(self, tab):
        self.context = tab

    def disable_cache(self):
        self.call("network.setCacheBehavior", {"cacheBehavior": "bypass"})
        return True

    def errors(self):
        console, self.console = self.console, []
        return super().errors() + console

    def quit(self):
        try:
            if self.socket:
                try:
                    self.call("browser.close", {}, timeout=20)
                except Exception:
                    pass
                try:
                    self._run(self.socket.close(), 10)
                except Exception:
                    pass
        finally:
            self.loop.call_soon_threadsafe(self.loop.stop)
            self.thread.join(10)
            if self.firefox.poll() is None:
                self.firefox.terminate()
                try:
                    self.firefox.wait(20)
                except subprocess.TimeoutExpired:
                    self.firefox.kill()
                    self.firefox.wait()
            shutil.rmtree(self.home, ignore_errors=True)


def start(engine, downloads_dir, dark=False, **options):
    """A browser of `engine` (one of ENGINES), its downloads going to
    `downloads_dir` where it saves them."""
    return {"chromium": Chromium, "firefox": Firefox, "webkit": WebKit}[engine](
        downloads_dir, dark=dark, **options)


def why_not(engine):
    """Why `engine` cannot run here (its programs are missing), or None."""
    need = {"chromium": ["chromium", "chromedriver"], "firefox": ["firefox-esr"],
            "webkit": ["WebKitWebDriver", "Xvfb"]}[engine]
    missing = [p for p in need if not shutil.which(p)]
    if engine == "firefox":
        try:
            import websockets  # noqa: F401
        except ImportError:
            missing.append("python3-websockets")
    if engine == "webkit" and not missing and not minibrowser():
        missing.append("MiniBrowser")
    return "%s not installed" % ", ".join(missing) if missing else None


# CTest's SKIP_RETURN_CODE for the page's tests in a browser that cannot run.
SKIPPED = 77


def announce(report, line):
    """Prints `line` and adds it to the file `report` (if any), where the
    test command gathers the engines that ran and the ones skipped."""
    print(line, flush=True)
    if report:
        with open(report, "a") as f:
            f.write(line + "\n")


def start_or_skip(engine, downloads_dir, report, what):
    """A browser of `engine` for the tests `what`; None, said as SKIPPED
    with the reason, where it is not installed or cannot start."""
    why = why_not(engine)
    driver = None
    if not why:
        try:
            driver = start(engine, downloads_dir)
        except Exception as e:  # noqa: BLE001 - any failure to start is a reason to skip
            why = "it could not start: %s" % str(e)[:300]
    if why:
        announce(report, "SKIPPED: the page's %s tests in %s: %s" % (what, engine, why))
        return None
    announce(report, "engine: %s ran the page's %s tests" % (driver.version(), what))
    return driver
