// Runs the page's worker code (keldroWorker in keldro.js) and the module
// (keldro-wasm.js) in node, posing as a browser worker, on logs given as
// files: each log is a File-like object, read through the byte stream of a
// slice as the page reads a File.
//
//   node node_worker.js PAGE_DIR OUT_DIR < jobs.json
//
// jobs.json: [{name, path, folder, failAt, changedAt, pageOnly}]: the name the
// browser gives, the file holding the log (null: none), whether it is a
// folder, a byte position from which reads fail (null: never), one from
// which reads started fail as of a changed file, and whether only the page
// may read the log (as WebKit's workers may not on a page opened from
// file://): the worker's reads then fail, and the test answers its
// requests to the page as the page does. For each job it
// writes the CSV to OUT_DIR/<index>.csv when one is made, and prints one
// JSON line: {text, converted, csvName, crc, size, type, progress,
// longestStream}, the last the length of the longest slice of the log whose
// stream was opened.
"use strict";
const fs = require("fs");
const path = require("path");
const vm = require("vm");

const [pageDir, outDir] = process.argv.slice(2);
const jobs = JSON.parse(fs.readFileSync(0, "utf8"));

// What a worker has that node has not.
globalThis.self = globalThis;
globalThis.importScripts = () => {};
globalThis.location = {href: "blob:null/keldro-test"};

const keldroWasm = vm.runInThisContext(
  fs.readFileSync(path.join(pageDir, "keldro-wasm.js"), "utf8") + "\nkeldroWasm;",
  {filename: "keldro-wasm.js"});
const {keldroWorker} = require(path.resolve(pageDir, "keldro.js"));

// A slice of a log file, and the log itself: what a File gives a reader
// (readAsArrayBuffer, for the page's check that a log can be read) and the
// byte stream the page reads the log through. Reads of the bytes from
// failAt on fail, as where the disk cannot give them: the stream gives the
// bytes before them, then an error. changedAt stands for a file changed on
// disk once the page has read that far: as in Chromium, which checks a
// File against the file when a read of it starts, a read started there or
// later fails, while a stream opened before goes on.
class Piece {
  constructor(log, begin, end) {
    this.log = log;
    this.begin = begin;
    this.size = Math.max(0, end - begin);
  }
  stream() {
    const {log} = this;
    log.longest = Math.max(log.longest, this.size);
    let at = this.begin;
    const changed = log.changedAt !== null && this.begin >= log.changedAt;
    const end = this.begin + this.size;
    return new ReadableStream({
      type: "bytes",
      autoAllocateChunkSize: 1 << 16,
      pull(controller) {
        if (changed || log.pageOnly) {
          controller.error(new Error("NotReadableError"));
          return;
        }
        const request = controller.byobRequest;
        const view = request.view;
        const stop = log.failAt === null ? end : Math.min(end, log.failAt);
        const n = Math.min(view.byteLength, stop - at);
        const got = n > 0 ? fs.readSync(log.fd, view, 0, n, at) : 0;
        at += got;
        if (got > 0) {
          request.respond(got);
        } else if (at < end) {
          controller.error(new Error("NotReadableError"));
        } else {
          controller.close();
          request.respond(0);
        }
      },
    });
  }
}
class FileLog {
  constructor(file, failAt, changedAt, pageOnly) {
    this.fd = fs.openSync(file, "r");
    this.size = fs.fstatSync(this.fd).size;
    this.failAt = failAt;
    this.changedAt = changedAt;
    this.pageOnly = pageOnly;
    this.longest = 0;  // the longest slice whose stream was opened
  }
  slice(begin = 0, end = this.size) {
    return new Piece(this, Math.min(begin, this.size), Math.min(end, this.size));
  }
}
// The bytes of `piece`, as an ArrayBuffer, read as a File's are; throws
// where the disk cannot give them or the file changed before the read.
function readPiece(piece) {
  const {log} = piece;
  if ((log.failAt !== null && piece.begin + piece.size > log.failAt) ||
      (log.changedAt !== null && piece.begin >= log.changedAt)) {
    throw new Error("NotReadableError");  // as a File changed since picked
  }
  const bytes = Buffer.alloc(piece.size);
  let done = 0;
  while (done < piece.size) {
    const got = fs.readSync(log.fd, bytes, done, piece.size - done, piece.begin + done);
    if (got === 0) break;
    done += got;
  }
  return bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + done);
}
const reader = {
  readAsArrayBuffer(piece) {
    if (piece.log.pageOnly) throw new Error("NotReadableError");  // the worker may not
    return readPiece(piece);
  },
};

const results = new Map();
const progress = new Map();
let waiting = jobs.length;
const convert = keldroWorker(keldroWasm(), async (message) => {
  if (message.type === "read") {
    // The page's answer, a turn later as a message would come.
    const {ask, blob, at, n} = message;
    let bytes = null;
    try {
      bytes = blob instanceof FileLog ? readPiece(blob.slice(at, at + n))
                                      : await blob.slice(at, at + n).arrayBuffer();
    } catch (e) {
      bytes = null;
    }
    setImmediate(() => convert({type: "bytes", ask, bytes}));
    return;
  }
  if (message.type === "progress") {
    progress.set(message.id, (progress.get(message.id) || 0) + 1);
    return;
  }
  results.set(message.id, message);
  if (--waiting === 0) await report();
}, () => reader);

async function report() {
  for (let i = 0; i < jobs.length; i++) {
    const m = results.get(i);
    if (m.csv) {
      fs.writeFileSync(path.join(outDir, `${i}.csv`), Buffer.from(await m.csv.arrayBuffer()));
    }
    console.log(JSON.stringify({
      text: m.text, converted: Boolean(m.converted), csvName: m.csvName === undefined ? null : m.csvName,
      crc: m.crc === undefined ? null : m.crc, size: m.size === undefined ? null : m.size,
      type: m.type, progress: progress.get(i) || 0,
      longestStream: logs[i] ? logs[i].longest : 0,
    }));
  }
}

const logs = [];
jobs.forEach((job, id) => {
  // A folder comes as a File too, one that cannot be read.
  const file = logs[id] = job.path === null ? null : new FileLog(job.path, job.folder ? 0 : job.failAt,
                                                   job.changedAt === undefined ? null : job.changedAt,
                                                   Boolean(job.pageOnly));
  convert({id, name: job.name, file, folder: job.folder});
});
