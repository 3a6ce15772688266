// keldro in the browser: drop or pick KVL logs, get their depth CSV files.
// Nothing leaves the page: each log is converted by keldro's own converter,
// compiled to WebAssembly (keldro-wasm.js), in a worker that reads the log
// through a byte stream of the File into one buffer, never whole.
//
// The worker is made from a Blob URL (a page opened from file:// may not
// start one from a file), out of the text of two functions: keldroWasm(),
// which keldro-wasm.js defines, and keldroWorker() below. The tests run
// keldroWorker() in node too, against the same module.
"use strict";

// The worker's side. `createModule` is the module's factory, `post` sends a
// message to the page, `newReader` makes a FileReaderSync (or, in node, an
// object that reads the test's File-like logs the same way), used to check
// that the browser lets a log be read at all. `survey`, if given, makes
// the pictures of the CSVs (keldroSurvey() in survey_picture.js). Returns
// the function that takes each message from the page:
//   {id, name, file, folder}: convert `file` (a File, or null), given by the
//   browser under `name`; `folder`: the browser gave a folder there.
// For each it posts {id, type: "progress", done, total} now and then, and
// once {id, type: "done", text, converted, csv, csvName, crc, size, ms,
// picture}: the converter's text (summary or message), whether the CSV is
// whole, the CSV as a Blob (null unless converted), its name, CRC-32 and
// byte count, the time taken (the picture's included) and the picture of
// the CSV's points (null: none). A fault of the module itself posts {id,
// type: "crashed", text}; the worker is then of no more use.
//   {id, together}: one picture of the CSV Blobs `together`; it posts
//   {id, type: "picture", picture}.
// A File or Blob the worker may not read itself is read by the page for it
// (WebKit lets a worker of a page opened from file:// read no File and no
// Blob, not even its own, while the page may): the worker posts {type:
// "read", ask, blob, at, n} and the page answers with the message {type:
// "bytes", ask, bytes}: up to `n` bytes of `blob` from `at`, as an
// ArrayBuffer (null: the read failed).
function keldroWorker(createModule, post, newReader, survey) {
  const ENOSPC = 51;  // Emscripten's errno number
  const PROGRESS_MS = 100;  // at most this often a progress message
  const CSV_PART = 1 << 20; // CSV bytes gathered before they become one Blob part
  const READ_BUFFER = 1 << 20; // the most of the log one read of the File brings
  // A stream of the log is opened again after this many bytes. A browser
  // checks a File against the file on disk when a read of it starts, not
  // while a stream runs, so this is how often a log changed since it was
  // picked can be found out ("Can't read"); each opening costs a few ms.
  const REOPEN_AFTER = 64 << 20;

  const crcTable = new Int32Array(256);
  for (let n = 0; n < 256; n++) {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xEDB88320 ^ (c >>> 1) : c >>> 1;
    crcTable[n] = c;
  }

  // The CSV as the converter writes it: gathered in one buffer of CSV_PART
  // bytes, which becomes a Blob part (a copy) each time it fills, so that
  // the worker holds the CSV's Blob parts and one buffer, and makes no
  // garbage on the way.
  class CsvSink {
    constructor() {
      this.parts = [];
      this.buffer = new Uint8Array(CSV_PART);
      this.used = 0;
      this.size = 0;
      this.crc = -1;
    }
    // `bytes`: a view that is only valid during the call.
    write(bytes) {
      let c = this.crc;
      for (let i = 0; i < bytes.length; i++) c = crcTable[(c ^ bytes[i]) & 0xFF] ^ (c >>> 8);
      this.crc = c;
      this.size += bytes.length;
      for (let at = 0; at < bytes.length;) {
        const n = Math.min(bytes.length - at, CSV_PART - this.used);
        this.buffer.set(bytes.subarray(at, at + n), this.used);
        this.used += n;
        at += n;
        if (this.used === CSV_PART) this.fold();
      }
    }
    fold() {
      if (this.used > 0) this.parts.push(new Blob([this.buffer.subarray(0, this.used)]));
      this.used = 0;
    }
    blob() {
      this.fold();
      return new Blob(this.parts, {type: "text/csv"});
    }
  }

  // The conversion running: {id, sink, log, lastPost, fromPage}.
  let job = null;

  // Reads asked of the page, by number: each one's resolve.
  const asked = new Map();
  let lastAsk = 0;
  // @return a promise of the page's answer to a read of `n` bytes from
  // `at` of `blob` (a File or Blob): an ArrayBuffer, or null.
  function askPage(blob, at, n) {
    const ask = ++lastAsk;
    return new Promise((resolve) => {
      asked.set(ask, resolve);
      post({type: "read", ask, blob, at, n});
    });
  }

  // `file` (a File or Blob) read front to back from `at` by the page, one
  // read of it per call: each read starts afresh, so a log changed on disk
  // is found out at the next one.
  function pageStream(file, at) {
    const state = {file, at, opened: at, ended: false, cancel: () => {}};
    let next = at;  // its own place: `at` is the log reader's
    state.read = async (n) => {
      if (state.ended) return null;
      const bytes = await askPage(file, next, Math.min(n, READ_BUFFER));
      if (bytes === null) throw new Error("the page could not read the log");
      if (bytes.byteLength === 0) {
        state.ended = true;
        return null;
      }
      next += bytes.byteLength;
      return new Uint8Array(bytes);
    };
    return state;
  }
  // The buffer every byte-stream read of a log fills, for all the streams
  // and logs of this worker: each stream making its own would leave one
  // buffer per stream for the collector. A read hands it to the browser and
  // gets it back in its result (the ArrayBuffer object changes, the memory
  // does not).
  let readBuffer = new ArrayBuffer(0);

  // The log read front to back from `at`: a byte stream of the File read
  // into one buffer that comes back with each read, so that the reads leave
  // no buffers for the collector (they would pile up by tens of MiB before
  // it came; the browser's own objects for each piece of a stream still
  // do, about 12 KiB per MiB read). A browser without byte streams gets the
  // stream's own chunks instead. The stream ends at `end` (default: the
  // File's end).
  function logStream(file, at, end = file.size) {
    const stream = file.slice(at, end).stream();
    let byob = null;
    try {
      byob = stream.getReader({mode: "byob"});
    } catch (e) {
      byob = null;
    }
    const state = {file, at, opened: at, ended: false};
    if (byob) {
      // @return up to `n` bytes (a view to copy before the next read), or
      // null at the end of the File.
      state.read = async (n) => {
        if (state.ended) return null;
        // None yet, or the last one went with a read that failed.
        if (readBuffer.byteLength === 0) readBuffer = new ArrayBuffer(READ_BUFFER);
        // `min`: one read for the whole request, not one per piece the
        // browser has ready; each read leaves objects for the collector. A
        // browser that does not know `min` fills what it has. A stream that
        // ends before `min` is filled (a File that shrank) comes back done
        // with the bytes it had; the caller finds the log short.
        const want = Math.min(n, READ_BUFFER);
        const {value, done} = await byob.read(new Uint8Array(readBuffer, 0, want), {min: want});
        if (value) readBuffer = value.buffer;
        if (done) state.ended = true;
        return value && value.byteLength > 0 ? value : done ? null : value;
      };
      state.cancel = () => byob.cancel().catch(() => {});
    } else {
      const reader = stream.getReader();
      let rest = new Uint8Array(0);
      state.read = async (n) => {
        if (rest.length === 0) {
          if (state.ended) return null;
          const {value, done} = await reader.read();
          if (done) {
            state.ended = true;
            return null;
          }
          rest = value;
        }
        const bytes = rest.subarray(0, n);
        rest = rest.subarray(bytes.length);
        return bytes;
      };
      state.cancel = () => reader.cancel().catch(() => {});
    }
    return state;
  }

  // The module's reads of the log (src/platform/web/files.cpp): `len` bytes from
  // `offset` of the File behind the descriptor `fd`, each piece handed to
  // `copy(bytes, at)`. Reads in order go on in one stream, opened again
  // every REOPEN_AFTER bytes. A read that fails or ends early (a File that
  // vanished or changed since it was picked) is a failure for the
  // converter: "Can't read". Each read's end is the progress. @return the
  // bytes read, or -1 - the bytes read when reading failed.
  async function readLog(FS, fd, offset, len, copy) {
    let done = 0;
    let file;
    let want;
    try {
      file = FS.getStream(fd).node.contents;
      want = Math.max(0, Math.min(offset + len, file.size) - offset);
      // Each stream of the log is a slice of twice REOPEN_AFTER: more than
      // is read of it before the next is opened (a read is one block of the
      // module's, 1 MiB), and far less than the rest of a big File, whose
      // whole length WebKit's streams cost time by (4.5 GiB took minutes
      // that way, under one minute in slices).
      const open = (f, from) => (job.fromPage ? pageStream(f, from)
                                              : logStream(f, from, Math.min(f.size, from + 2 * REOPEN_AFTER)));
      let log = job.log;
      if (!log || log.file !== file || log.at !== offset) {
        if (log) log.cancel();
        log = job.log = open(file, offset);
      }
      while (done < want) {
        if (log.at - log.opened >= REOPEN_AFTER) {
          log.cancel();
          log = job.log = open(file, log.at);
        }
        const bytes = await log.read(want - done);
        if (bytes === null) break;
        copy(bytes, done);
        done += bytes.length;
        log.at += bytes.length;
      }
    } catch (e) {
      job.log = null;
      return -1 - done;
    }
    if (done < want) return -1 - done;  // shrunk
    const now = performance.now();
    if (done > 0 && now - job.lastPost >= PROGRESS_MS) {
      job.lastPost = now;
      try {
        post({id: job.id, type: "progress", done: offset + done, total: file.size});
      } catch (e) {
        // Progress is only shown: the conversion goes on without it.
      }
    }
    return done;
  }

  const ready = createModule().then((M) => {
    const FS = M.FS;
    M.readLog = (fd, offset, len, copy) => readLog(FS, fd, offset, len, copy);
    // Given to WORKERFS so that mounting a log makes no FileReaderSync of
    // its own; the module's reads of the log do not go through WORKERFS.
    const reader = newReader();
    M.WORKERFS.reader = reader;
    // The CSV is a device whose writes go to the sink of the job running.
    const csvDevice = FS.makedev(64, 0);
    FS.registerDevice(csvDevice, {
      open() {},
      close() {},
      write(stream, buffer, offset, length) {
        const bytes = buffer.subarray(offset, offset + length);
        try {
          job.sink.write(bytes);
        } catch (e) {
          throw new FS.ErrnoError(ENOSPC);  // out of memory: "Can't write"
        }
        // The picture's first pass, over the CSV as written; a fault in it
        // costs only the picture.
        if (job.points) job.points.write(bytes);
        return length;
      },
    });
    return {M, FS, csvDevice, reader};
  });

  // A name the converter derived that can be laid out in the working
  // folder as it is: one whose folder part would not exist there either.
  const plain = (name) => name !== "" && !/[\\/]/.test(name);

  // Whether the browser lets this worker read the File at all. A log the
  // program cannot read from its first byte is one it cannot open; the
  // browser only tells when a read is tried, so try one byte first. One the
  // worker may not read is asked of the page, which may.
  function readable(reader, file) {
    if (file.size === 0) return true;
    try {
      reader.readAsArrayBuffer(file.slice(0, 1));
      return true;
    } catch (e) {
      return false;
    }
  }

  async function convert({M, FS, csvDevice, reader}, {id, name, file, folder}) {
    const started = performance.now();
    const work = "/work" + id;
    const logs = "/logs" + id;
    FS.mkdir(work);
    FS.chdir(work);
    // Lay out what the browser gave where the converter will look for it:
    // the log under the name the converter derives from the browser's name,
    // the CSV device under the CSV's. A name it refuses gets nothing, and
    // its message.
    const kvlName = M.derivedName(name, "KVL");
    const csvName = M.derivedName(name, "CSV");
    let fromPage = false;

    if (plain(kvlName)) {
      if (folder || !file) {
        FS.mkdir(kvlName);
      } else if (!readable(reader, file) && !(fromPage = (await askPage(file, 0, 1)) !== null)) {
        // Left absent: "Can't open", as the program says of a log it may not read.
      } else {
        FS.mkdir(logs);
        FS.mount(M.WORKERFS, {blobs: [{name: "log", data: file}]}, logs);
        FS.symlink(logs + "/log", kvlName);
      }
    }
    if (plain(csvName)) FS.mkdev(csvName, 0o666, csvDevice);
    job = {id, sink: new CsvSink(), log: null, lastPost: started, fromPage,
           points: survey ? survey.begin() : null};
    let out = 0;
    try {
      out = await M.ccall("keldro_convert", "number", ["string"], [name], {async: true});
    } finally {
      if (job.log) job.log.cancel();
    }
    if (!out) throw new Error("out of memory");
    const report = {converted: M.UTF8ToString(out, 1) === "1", text: M.UTF8ToString(out + 1)};
    M._free(out);
    const {sink, points} = job;
    job = null;
    FS.chdir("/");
    if (FS.analyzePath(logs).exists) {
      FS.unmount(logs);
      FS.rmdir(logs);
    }
    for (const entry of FS.readdir(work)) {
      if (entry === "." || entry === "..") continue;
      const path = work + "/" + entry;
      if (FS.isDir(FS.lstat(path).mode)) FS.rmdir(path); else FS.unlink(path);
    }
    FS.rmdir(work);
    const csv = report.converted ? sink.blob() : null;
    // Its second pass reads the CSV back as the log is read.
    const picture = csv && points ? await survey.picture(points, csv, readCsv) : null;
    return {
      id, type: "done", text: report.text, converted: report.converted,
      csv, csvName, crc: (sink.crc ^ -1) >>> 0, size: sink.size,
      ms: performance.now() - started, picture,
    };
  }

  // The CSV read back for its picture, by the page where the worker may
  // not read even the Blobs it made.
  let ownBlobs = null;
  const readCsv = (blob) => {
    if (ownBlobs === null) ownBlobs = readable(newReader(), new Blob([new Uint8Array(1)]));
    return (ownBlobs ? logStream : pageStream)(blob, 0);
  };
  async function together({id, together: blobs}) {
    return {id, type: "picture", picture: survey ? await survey.together(blobs, readCsv) : null};
  }

  // One conversion at a time, in the order the page sent them.
  let queue = Promise.resolve();
  return (message) => {
    if (message.type === "bytes") {
      const resolve = asked.get(message.ask);
      asked.delete(message.ask);
      if (resolve) resolve(message.bytes);
      return;
    }
    queue = queue.then(() => ready)
      .then(async (module) => post(await (message.together ? together(message)
                                                            : convert(module, message))))
      .catch((e) => post({id: message.id, type: "crashed", text: String(e && e.message || e)}));
  };
}

// ---- The page ------------------------------------------------------------

// A stored (uncompressed) zip of `entries` [{name, blob, crc, size}], as a
// Blob made of the entries' own Blobs and the headers. UTF-8 names, the
// given time. Returns null when it would pass the 4 GiB that a zip without
// its 64-bit extension can hold.
function storedZip(entries, date) {
  const utf8 = new TextEncoder();
  const time = (date.getHours() << 11) | (date.getMinutes() << 5) | (date.getSeconds() >> 1);
  const day = ((date.getFullYear() - 1980) << 9) | ((date.getMonth() + 1) << 5) | date.getDate();
  const parts = [];
  const central = [];
  let offset = 0;
  for (const entry of entries) {
    const name = utf8.encode(entry.name);
    const local = new DataView(new ArrayBuffer(30));
    local.setUint32(0, 0x04034b50, true);  // local file header
    local.setUint16(4, 10, true);          // version needed: 1.0, stored
    local.setUint16(6, 0x0800, true);      // names in UTF-8
    local.setUint16(8, 0, true);           // stored
    local.setUint16(10, time, true);
    local.setUint16(12, day, true);
    local.setUint32(14, entry.crc, true);
    local.setUint32(18, entry.size, true);
    local.setUint32(22, entry.size, true);
    local.setUint16(26, name.length, true);
    local.setUint16(28, 0, true);
    const dir = new DataView(new ArrayBuffer(46));
    dir.setUint32(0, 0x02014b50, true);    // central directory header
    dir.setUint16(4, 10, true);            // made by: MS-DOS, 1.0
    for (const [at, value] of [[6, 10], [8, 0x0800], [10, 0], [12, time], [14, day]]) {
      dir.setUint16(at, value, true);
    }
    dir.setUint32(16, entry.crc, true);
    dir.setUint32(20, entry.size, true);
    dir.setUint32(24, entry.size, true);
    dir.setUint16(28, name.length, true);  // no extra field, comment, disk, attributes
    dir.setUint32(42, offset, true);
    parts.push(local, name, entry.blob);
    central.push(dir, name);
    offset += 30 + name.length + entry.size;
    if (offset > 0xFFFFFFFF) return null;
  }
  const centralSize = central.reduce((sum, part) => sum + part.byteLength, 0);
  if (offset + centralSize > 0xFFFFFFFF || entries.length > 0xFFFF) return null;
  const end = new DataView(new ArrayBuffer(22));
  end.setUint32(0, 0x06054b50, true);      // end of central directory
  end.setUint16(8, entries.length, true);
  end.setUint16(10, entries.length, true);
  end.setUint32(12, centralSize, true);
  end.setUint32(16, offset, true);
  return new Blob([...parts, ...central, end], {type: "application/zip"});
}

// Names unique within one zip: a second trip.CSV becomes "trip (2).CSV".
function uniqueNames(names) {
  const taken = new Set();
  return names.map((name) => {
    let candidate = name;
    for (let n = 2; taken.has(candidate.toLowerCase()); n++) {
      const dot = name.lastIndexOf(".");
      candidate = dot > 0 ? `${name.slice(0, dot)} (${n})${name.slice(dot)}`
                          : `${name} (${n})`;
    }
    taken.add(candidate.toLowerCase());
    return candidate;
  });
}

function startPage() {
  const list = document.getElementById("logs");
  const picker = document.getElementById("picker");
  const dropZone = document.getElementById("drop");
  const zipButton = document.getElementById("zip");
  const zipLink = document.getElementById("zip-link");
  const jobs = new Map();  // id -> {row, progress, report, result}
  let nextId = 1;
  let worker = null;
  // The pictures of the CSVs, where the page has them (survey_picture.js).
  const pictures = typeof surveyPictures === "function" ? surveyPictures(list) : null;

  function startWorker() {
    const source = `${keldroWasm}\n${keldroWorker}\n${pictures ? keldroSurvey : ""}\n` +
      "const convert = keldroWorker(keldroWasm(), (m) => postMessage(m), () => new FileReaderSync()" +
      `${pictures ? ", keldroSurvey()" : ""});\n` +
      "onmessage = (e) => convert(e.data);\n";
    const url = URL.createObjectURL(new Blob([source], {type: "text/javascript"}));
    const started = new Worker(url);
    URL.revokeObjectURL(url);
    started.onmessage = (e) => (e.data.type === "read" ? readFor(started, e.data) : finished(e.data));
    started.onerror = (e) => {
      e.preventDefault();
      restart(`The converter could not run in this browser: ${e.message || "unknown error"}`);
    };
    return started;
  }

  // The worker failed: the job it was on fails with `text` (unless it was
  // shown already), the ones still waiting go to a new worker.
  function restart(text) {
    if (worker) worker.terminate();
    worker = null;
    const waiting = [...jobs.values()].filter((job) => !job.result);
    if (text !== null && waiting.length) show(waiting.shift(), {type: "crashed", text});
    for (const job of waiting) send(job);
  }

  function send(job) {
    if (!worker) worker = startWorker();
    worker.postMessage({id: job.id, name: job.name, file: job.file, folder: job.folder});
  }

  // A read of a File or Blob the worker may not read itself (see
  // keldroWorker).
  function readFor(asker, {ask, blob, at, n}) {
    const answer = (bytes) => asker.postMessage({type: "bytes", ask, bytes}, bytes ? [bytes] : []);
    blob.slice(at, at + n).arrayBuffer().then(answer, () => answer(null));
  }

  function finished(message) {
    if (message.type === "picture") {
      pictures.shown(message);
      return;
    }
    const job = jobs.get(message.id);
    if (!job) return;
    if (message.type === "progress") {
      job.progress.max = message.total;
      job.progress.value = message.done;
      return;
    }
    show(job, message);
    if (message.type === "crashed") restart(null);
  }

  function show(job, message) {
    job.result = message;
    job.progress.max = 1;
    job.progress.value = 1;
    job.progress.hidden = true;
    job.report.textContent = message.text;
    job.row.dataset.state = message.converted ? "done" : "failed";
    if (message.ms !== undefined) job.row.dataset.ms = message.ms.toFixed(0);
    if (message.converted) {
      const link = document.createElement("a");
      link.className = "csv";
      link.href = URL.createObjectURL(message.csv);
      link.download = message.csvName;
      link.textContent = `Save ${message.csvName}`;
      job.row.querySelector(".actions").append(link);
      if (pictures) pictures.show(job.row, message);
    }
    const saved = [...jobs.values()].filter((j) => j.result && j.result.converted);
    zipButton.disabled = saved.length === 0;
    // All logs on one picture, once none is waiting.
    const together = pictures && [...jobs.values()].every((j) => j.result) ? pictures.ask() : null;
    if (together) {
      if (!worker) worker = startWorker();
      worker.postMessage(together);
    }
  }

  // `entries`: [{name, file, folder}] as the browser gave them.
  function add(entries) {
    for (const {name, file, folder} of entries) {
      const id = nextId++;
      const row = document.createElement("li");
      row.dataset.state = "converting";
      const title = document.createElement("span");
      title.className = "name";
      title.textContent = name === "" ? "(no name)" : name;
      const progress = document.createElement("progress");
      progress.setAttribute("aria-label", `Converting ${name}`);
      const report = document.createElement("pre");
      report.className = "report";
      const actions = document.createElement("div");
      actions.className = "actions";
      row.append(title, progress, report, actions);
      list.append(row);
      const job = {id, name, file, folder, row, progress, report, result: null};
      jobs.set(id, job);
      send(job);
    }
  }

  picker.addEventListener("change", () => {
    add([...picker.files].map((file) => ({name: file.name, file, folder: false})));
    picker.value = "";
  });

  // Logs opened with the installed page (the manifest's file_handlers):
  // each launch hands file handles, all the logs opened at once. One the
  // browser will not let us have stays without a File: "Can't open".
  if (window.launchQueue) {
    window.launchQueue.setConsumer((launch) => {
      Promise.all(launch.files.map((handle) => handle.getFile().then(
        (file) => ({name: file.name, file, folder: false}),
        () => ({name: handle.name, file: null, folder: false})))).then(add);
    });
  }

  for (const type of ["dragenter", "dragover"]) {
    dropZone.addEventListener(type, (e) => {
      e.preventDefault();
      dropZone.classList.add("over");
    });
  }
  dropZone.addEventListener("dragleave", () => dropZone.classList.remove("over"));
  dropZone.addEventListener("drop", (e) => {
    e.preventDefault();
    dropZone.classList.remove("over");
    const items = e.dataTransfer.items ? [...e.dataTransfer.items] : [];
    const files = [...e.dataTransfer.files];
    // A dropped folder arrives as a File that cannot be read; its entry
    // tells it apart (where the browser has entries).
    add(files.map((file, i) => {
      const entry = items[i] && items[i].webkitGetAsEntry ? items[i].webkitGetAsEntry() : null;
      return {name: file.name, file, folder: Boolean(entry && entry.isDirectory)};
    }));
  });
  // Files dropped beside the zone are not opened by the browser instead.
  window.addEventListener("dragover", (e) => e.preventDefault());
  window.addEventListener("drop", (e) => e.preventDefault());

  zipButton.addEventListener("click", () => {
    const done = [...jobs.values()].filter((j) => j.result && j.result.converted);
    // The pictures after the CSVs, which keep the names they had alone.
    const pngs = pictures ? pictures.files() : [];
    const names = uniqueNames([...done.map((j) => j.result.csvName), ...pngs.map((p) => p.name)]);
    const zip = storedZip([...done.map((j) => ({
      blob: j.result.csv, crc: j.result.crc, size: j.result.size,
    })), ...pngs].map((entry, i) => ({...entry, name: names[i]})), new Date());
    const note = document.getElementById("zip-note");
    if (!zip) {
      note.textContent = "Together these CSV files pass 4 GiB, too much for one zip: save them one by one.";
      return;
    }
    note.textContent = "";
    if (zipLink.href) URL.revokeObjectURL(zipLink.href);
    zipLink.href = URL.createObjectURL(zip);
    zipLink.click();
  });
}

if (typeof document !== "undefined") {
  startPage();
} else if (typeof module === "object") {
  module.exports = {keldroWorker};
}
