// The picture of a survey: every point of a CSV at its place, north up,
// coloured by its depth, made from the CSV's bytes as the converter writes
// them (so it holds exactly the CSV's points, repeats and invalid records
// left out as the CSV leaves them out).
//
// keldroSurvey() runs in the page's worker: keldro.js hands its text to the
// worker beside keldroWorker's, so it may use nothing from outside itself.
// A first pass over the CSV, as it is written, counts the points and their
// depths and keeps an even sample of the positions; those frame the
// picture. A second pass over the CSV the page keeps puts each point in its
// cell. Every buffer of both passes is sized when the picture starts, about
// 4 MiB in all, whatever the size of the log.
//
// surveyPictures() is the page's side: the picture made a PNG (with toBlob,
// on a canvas dropped at once: only the PNG and the points drawn are kept),
// the numbers beside it, pointing at a point with a mouse, a finger or the
// arrow keys, and the picture of all logs together.
"use strict";

function keldroSurvey() {
  // Positions are the CSV's, in hundred-thousandths of a degree (integers);
  // depths in tenths of the sounder's unit (integers, 10 to 10000).
  const UNITS = 100000;
  const HALF_TURN = 180 * UNITS;
  const TURN = 360 * UNITS;
  const DEPTHS = 10001;
  const SAMPLE = 65536;  // positions kept for their quartiles
  // The extremes of the positions are kept in each 0.01 degree of latitude
  // and of longitude: the frame's edges, and where a survey is not (to cut
  // the globe there).
  const BIN = UNITS / 100;
  const LAT_BINS = 180 * UNITS / BIN + 1;  // 90 degrees north has one of its own
  const BINS = TURN / BIN;
  const CELLS = 320;  // the most cells of a picture across and down
  const FENCE = 3;  // interquartile ranges beyond the quartiles that are still framed
  const DISTINCT = 8;  // the least distinct values whose quartiles count too
  const LEAST_SPAN = 50;  // metres: the least a picture spans
  const MARGIN = 0.04;  // of the span, on each side of the framed points
  // Metres per unit of latitude, on a sphere of the Earth's mean radius.
  const METRES = 6371008.8 * Math.PI / 180 / UNITS;

  const BATCH = 4096;  // points read before they are handed on

  // The CSV's lines, "latitude,longitude,depth\r\n", back to integers: the
  // digits of a field are its value in the units above (always five, five
  // and one decimals), the point between them skipped. A line may be split
  // between two writes: the state carries over. The points go into typed
  // arrays, handed to points(k) BATCH at a time (and by flush()): one tight
  // loop over each, not a call per point.
  class Lines {
    constructor() {
      this.field = 0;
      this.value = 0;
      this.negative = false;
      this.partLat = 0;  // of the line being read
      this.partLon = 0;
      this.lat = new Int32Array(BATCH);
      this.lon = new Int32Array(BATCH);
      this.depth = new Uint16Array(BATCH);
      this.batched = 0;
      // A sum of every point's numbers, for the two passes to agree on.
      this.sum = 0;
    }
    // `bytes`: a view of the CSV, only read during the call.
    write(bytes) {
      // The module's memory comes as signed bytes; one kind of array keeps
      // this loop fast.
      if (!(bytes instanceof Uint8Array)) bytes = new Uint8Array(bytes.buffer, bytes.byteOffset, bytes.length);
      let {field, value, negative, partLat: lat, partLon: lon, batched: k, sum} = this;
      const lats = this.lat, lons = this.lon, depths = this.depth;
      for (let i = 0; i < bytes.length; i++) {
        const b = bytes[i];
        if (b >= 48) {  // a digit: nothing else in the CSV is above '0'
          value = value * 10 + (b - 48);
        } else if (b === 44) {  // ','
          if (field === 0) lat = negative ? -value : value; else lon = negative ? -value : value;
          field++;
          value = 0;
          negative = false;
        } else if (b === 10) {  // the end of a line; the depth is never negative
          sum = (sum + lat * 31 + lon * 17 + value) | 0;
          lats[k] = lat;
          lons[k] = lon;
          depths[k] = value;
          if (++k === BATCH) {
            this.points(k);
            k = 0;
          }
          field = 0;
          value = 0;
          negative = false;
        } else if (b === 45) {  // '-'
          negative = true;
        }
      }
      this.field = field;
      this.value = value;
      this.negative = negative;
      this.partLat = lat;
      this.partLon = lon;
      this.batched = k;
      this.sum = sum;
    }
    flush() {
      if (this.batched > 0) this.points(this.batched);
      this.batched = 0;
    }
  }

  // 180 degrees east is 180 west: one meridian, one value.
  const meridian = (lon) => (lon >= HALF_TURN ? lon - TURN : lon);

  // The first pass: the count, each depth's count (so the depth quartiles are
  // exact), the latitudes' and longitudes' extremes in each 0.01 degree, and
  // an even sample of the positions (all of them up to SAMPLE), drawn with a
  // fixed seed so that a log always gets the same picture.
  class Tally extends Lines {
    constructor() {
      super();
      this.n = 0;
      this.depths = new Float64Array(DEPTHS);
      this.south = Infinity;
      this.north = -Infinity;
      this.binSouth = new Float64Array(LAT_BINS).fill(Infinity);
      this.binNorth = new Float64Array(LAT_BINS).fill(-Infinity);
      this.binWest = new Float64Array(BINS).fill(Infinity);
      this.binEast = new Float64Array(BINS).fill(-Infinity);
      this.sampleLat = new Int32Array(SAMPLE);
      this.sampleLon = new Int32Array(SAMPLE);
      this.seed = 0x2545F491;
      // The sample once full: the next point to go in it (its count), and
      // the weight that sets the skip after it ("algorithm L": every point
      // has the same chance, SAMPLE / n, and few random numbers are drawn).
      this.nextIn = SAMPLE;
      this.weight = 1;
    }
    random() {  // (0, 1), mulberry32
      let t = (this.seed = (this.seed + 0x6D2B79F5) | 0);
      t = Math.imul(t ^ (t >>> 15), t | 1);
      t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
      return (((t ^ (t >>> 14)) >>> 0) + 0.5) / 4294967296;
    }
    skip() {
      this.weight *= Math.exp(Math.log(this.random()) / SAMPLE);
      this.nextIn += Math.floor(Math.log(this.random()) / Math.log1p(-this.weight)) + 1;
    }
    points(k) {
      const {lat: lats, lon: lons, depth: depthOf, depths, binSouth, binNorth, binWest, binEast} = this;
      let {n, south, north} = this;
      for (let i = 0; i < k; i++) {
        const lat = lats[i];
        const lon = meridian(lons[i]);
        n++;
        depths[depthOf[i]]++;
        if (lat < south) south = lat;
        if (lat > north) north = lat;
        const band = ((lat + HALF_TURN / 2) / BIN) | 0;  // not negative: a floor
        if (lat < binSouth[band]) binSouth[band] = lat;
        if (lat > binNorth[band]) binNorth[band] = lat;
        const bin = ((lon + HALF_TURN) / BIN) | 0;
        if (lon < binWest[bin]) binWest[bin] = lon;
        if (lon > binEast[bin]) binEast[bin] = lon;
        if (n <= SAMPLE) {
          this.sampleLat[n - 1] = lat;
          this.sampleLon[n - 1] = lon;
          if (n === SAMPLE) this.skip();
        } else if (n === this.nextIn) {
          const at = Math.floor(this.random() * SAMPLE);
          this.sampleLat[at] = lat;
          this.sampleLon[at] = lon;
          this.skip();
        }
      }
      this.n = n;
      this.south = south;
      this.north = north;
    }

    // The depth at `rank` (1 = the least) of the points.
    depthAt(rank) {
      let seen = 0;
      for (let d = 0; d < DEPTHS; d++) {
        seen += this.depths[d];
        if (seen >= rank) return d;
      }
      return DEPTHS - 1;
    }

    // Where the picture is and what its colours mean. The picture frames
    // the points that lie within three interquartile ranges beyond the
    // quartiles of the latitudes, or of the distinct latitudes (eight or
    // more), and the same of the longitudes (of the sample, which is every
    // point up to SAMPLE of them); the depth scale spans the depths within
    // three interquartile ranges beyond the quartiles of the depths or of
    // the distinct depths (eight or more).
    // Points beyond those fences are a GPS's or a sounder's glitches: they
    // are counted, not framed, and their depths get the colour of the
    // scale's end.
    frame() {
      const n = this.n;
      // The globe is cut in the middle of the widest stretch of longitude
      // with no point, so that a survey across 180 degrees stays in one
      // piece; longitudes run on from there ("unwrapped", east of the cut).
      let best = 0, bestStart = 0, run = 0, start = 0;
      for (let i = 0; i < 2 * BINS && best < BINS; i++) {
        const bin = i % BINS;
        if (this.binWest[bin] <= this.binEast[bin]) {
          run = 0;
        } else {
          if (run === 0) start = i;
          if (++run > best) {
            best = run;
            bestStart = start;
          }
        }
      }
      const cut = best === 0 ? -HALF_TURN : ((bestStart + (best >> 1)) % BINS) * BIN - HALF_TURN;
      const unwrap = (lon) => (lon < cut ? lon + TURN : lon);
      let west = Infinity, east = -Infinity;
      for (let bin = 0; bin < BINS; bin++) {
        if (this.binWest[bin] > this.binEast[bin]) continue;
        west = Math.min(west, unwrap(this.binWest[bin]));
        east = Math.max(east, unwrap(this.binEast[bin]));
      }

      const m = Math.min(n, SAMPLE);
      // Three interquartile ranges beyond the quartiles q1 and q3; those of
      // sorted values `v`.
      const fence = (q1, q3) => [q1 - FENCE * (q3 - q1), q3 + FENCE * (q3 - q1)];
      const fences = (v) => fence(v[Math.ceil(v.length / 4) - 1], v[Math.ceil(3 * v.length / 4) - 1]);
      // The fences of the values and those of their distinct values, as one:
      // the points' quartiles keep a survey of few depths or places whole,
      // the distinct values' keep hours of fixes at a mooring from
      // outweighing the survey. Only from DISTINCT of them or more: among
      // a stationary log's two or three values a glitch is a quartile.
      const both = ([lo, hi], distinct) =>
        distinct.length < DISTINCT ? [lo, hi] : [Math.min(lo, fences(distinct)[0]), Math.max(hi, fences(distinct)[1])];
      // The extremes of the points within the fences of `sorted`, the
      // sample: those of the sample's points, and those of every 0.01-degree
      // bin within the fences (exact up to SAMPLE points, where the sample
      // is every point; beyond, a bin across a fence counts up to the fence,
      // so that no point within is left out of the frame).
      const within = (sorted, binLow, binHigh, shift) => {
        let k = 0;
        const distinct = sorted.slice();
        for (let i = 0; i < distinct.length; i++) {
          if (k === 0 || distinct[i] !== distinct[k - 1]) distinct[k++] = distinct[i];
        }
        const [lo, hi] = both(fences(sorted), distinct.subarray(0, k));
        let low = Infinity, high = -Infinity;
        for (const v of sorted) {
          if (v < lo || v > hi) continue;
          low = Math.min(low, v);
          high = Math.max(high, v);
        }
        for (let b = 0; b < binLow.length; b++) {
          if (binLow[b] > binHigh[b]) continue;
          let a = shift(binLow[b]), z = shift(binHigh[b]);  // the same shift for a whole bin
          if (z < lo || a > hi || (n <= SAMPLE && (a < lo || z > hi))) continue;
          a = Math.max(a, lo);
          z = Math.min(z, hi);
          low = Math.min(low, a);
          high = Math.max(high, z);
        }
        return [low, high];
      };
      const lats = Float64Array.from(this.sampleLat.subarray(0, m)).sort();
      const lons = Float64Array.from(this.sampleLon.subarray(0, m), unwrap).sort();
      const [south, north] = within(lats, this.binSouth, this.binNorth, (lat) => lat);
      const [left, right] = within(lons, this.binWest, this.binEast, unwrap);

      // The depths: exact quartiles from their counts.
      const least = this.depthAt(1), most = this.depthAt(n);
      let kinds = 0;
      for (let d = least; d <= most; d++) if (this.depths[d] > 0) kinds++;
      const depthKinds = new Float64Array(kinds);
      for (let d = least, k = 0; d <= most; d++) if (this.depths[d] > 0) depthKinds[k++] = d;
      const [lo, hi] = both(fence(this.depthAt(Math.ceil(n / 4)), this.depthAt(Math.ceil(3 * n / 4))),
                            depthKinds);
      let from = least, to = most;
      while (from < lo || this.depths[from] === 0) from++;
      while (to > hi || this.depths[to] === 0) to--;
      let shallower = 0, deeper = 0;
      for (let d = 0; d < from; d++) shallower += this.depths[d];
      for (let d = to + 1; d < DEPTHS; d++) deeper += this.depths[d];

      // East-west scaled by the cosine of the middle latitude: a cell is as
      // many metres wide as high. The wider side spans at least LEAST_SPAN,
      // the narrower one at least a quarter of the wider, and MARGIN of the
      // span is left around the framed points.
      const cos = Math.max(Math.cos((south + north) / 2 / UNITS * Math.PI / 180), 1e-3);
      let width = (right - left) * METRES * cos;
      let height = (north - south) * METRES;
      const span = Math.max(width, height, LEAST_SPAN);
      if (width < span && height < span) width = height = span;
      width = Math.max(width, span / 4) + 2 * MARGIN * span;
      height = Math.max(height, span / 4) + 2 * MARGIN * span;
      const cell = Math.max(width, height) / CELLS;  // metres
      const cols = Math.min(CELLS, Math.ceil(width / cell - 1e-9));
      const rows = Math.min(CELLS, Math.ceil(height / cell - 1e-9));
      const cellLat = cell / METRES, cellLon = cellLat / cos;  // units
      const middleLat = (south + north) / 2, middleLon = (left + right) / 2;
      return {
        points: n, sampled: n > SAMPLE,
        extent: {north: this.north, south: this.south, west, east},
        depth: {least, most, from, to, shallower, deeper},
        cut, cols, rows, metresPerCell: cell, cellLat, cellLon,
        north: middleLat + rows * cellLat / 2, south: middleLat - rows * cellLat / 2,
        west: middleLon - cols * cellLon / 2, east: middleLon + cols * cellLon / 2,
      };
    }
  }

  // The second pass: each point into its cell, where it replaces the ones
  // written before it (the picture shows the last written), and those
  // outside the frame counted by their side of it.
  class Cells extends Lines {
    constructor(frame) {
      super();
      const size = frame.cols * frame.rows;
      this.frame = frame;
      this.cellLat = new Int32Array(size);
      this.cellLon = new Int32Array(size);
      this.cellDepth = new Uint16Array(size);
      this.cellLine = new Float64Array(size);
      this.cellCount = new Float64Array(size);
      this.cellLog = new Uint16Array(size);
      // [north-west, north, north-east, west, (in), east, south-west, south, south-east]
      this.outside = new Float64Array(9);
      this.n = 0;
      this.lines = 0;
      this.index = 0;
    }
    // The next CSV: its lines are numbered from 1.
    next(index) {
      this.flush();
      this.index = index;
      this.lines = 0;
    }
    points(k) {
      const {cut, west, north, cols, rows} = this.frame;
      const perLon = 1 / this.frame.cellLon, perLat = 1 / this.frame.cellLat;
      const {lat: lats, lon: lons, depth: depths, index} = this;
      let line = this.lines;
      for (let i = 0; i < k; i++) {
        line++;
        const lat = lats[i], lon = lons[i];
        let u = meridian(lon);
        if (u < cut) u += TURN;
        const col = Math.floor((u - west) * perLon);
        const row = Math.floor((north - lat) * perLat);
        if (col < 0 || col >= cols || row < 0 || row >= rows) {
          this.outside[(row < 0 ? 0 : row >= rows ? 6 : 3) + (col < 0 ? 0 : col >= cols ? 2 : 1)]++;
          continue;
        }
        const c = row * cols + col;
        this.cellLat[c] = lat;
        this.cellLon[c] = lon;
        this.cellDepth[c] = depths[i];
        this.cellLine[c] = line;
        this.cellCount[c]++;
        this.cellLog[c] = index;
      }
      this.lines = line;
      this.n += k;
    }
    // The cells that hold a point, in order.
    drawn() {
      const count = this.cellCount;
      let k = 0;
      for (let c = 0; c < count.length; c++) if (count[c] > 0) k++;
      const cells = {
        at: new Uint32Array(k), lat: new Int32Array(k), lon: new Int32Array(k),
        depth: new Uint16Array(k), line: new Float64Array(k), count: new Float64Array(k),
        log: new Uint16Array(k),
      };
      for (let c = 0, i = 0; c < count.length; c++) {
        if (count[c] === 0) continue;
        cells.at[i] = c;
        cells.lat[i] = this.cellLat[c];
        cells.lon[i] = this.cellLon[c];
        cells.depth[i] = this.cellDepth[c];
        cells.line[i] = this.cellLine[c];
        cells.count[i] = count[c];
        cells.log[i] = this.cellLog[c];
        i++;
      }
      return cells;
    }
  }

  // The reader of the CSV being read, held here: a stream that nothing
  // but its own pending read refers to can be collected, and that read
  // then never ends (Chromium: a byte stream of a Blob, now and then).
  let reading = null;

  // Runs `lines` over each of `blobs`; `read(blob)` is a reader of the
  // blob's bytes: {read(n): a view (valid to the next read) or null at the
  // end, cancel()}.
  async function pass(lines, blobs, read) {
    for (let i = 0; i < blobs.length; i++) {
      if (lines.next) lines.next(i);
      const reader = reading = read(blobs[i]);
      try {
        for (let bytes; (bytes = await reader.read(1 << 20)) !== null;) lines.write(bytes);
      } catch (e) {
        reader.cancel();
        throw e;
      } finally {
        reading = null;
      }
    }
    lines.flush();
  }

  // The picture of the CSVs `blobs`, whose first pass is `tally`: null when
  // they hold no point, or when the second pass did not read the same
  // points as the first.
  async function draw(tally, blobs, read) {
    if (tally.n === 0) return null;
    const frame = tally.frame();
    const cells = new Cells(frame);
    await pass(cells, blobs, read);
    if (cells.n !== tally.n || cells.sum !== tally.sum) return null;
    const {cellLat, cellLon, ...rest} = frame;
    return {...rest, outside: Array.from(cells.outside), cells: cells.drawn()};
  }

  return {
    // The first pass of a CSV being written: write(bytes) for each write. A
    // fault in it (out of memory) ends only the picture.
    begin() {
      const tally = new Tally();
      return {
        tally,
        write(bytes) {
          if (!this.tally) return;
          try {
            this.tally.write(bytes);
          } catch (e) {
            this.tally = null;
          }
        },
      };
    },
    // The picture of the CSV `blob` written through `begun`, or null.
    async picture(begun, blob, read) {
      try {
        if (!begun.tally) return null;
        begun.tally.flush();
        return await draw(begun.tally, [blob], read);
      } catch (e) {
        return null;
      }
    },
    // One picture of all `blobs`, one frame and one depth scale, or null.
    async together(blobs, read) {
      try {
        const tally = new Tally();
        await pass(tally, blobs, read);
        return await draw(tally, blobs, read);
      } catch (e) {
        return null;
      }
    },
  };
}

// ---- The page ------------------------------------------------------------

// `list`: the page's list of logs; the picture of all of them goes after it.
function surveyPictures(list) {
  const UNITS = 100000;
  const HALF_TURN = 180 * UNITS;
  const TURN = 360 * UNITS;
  const PX = 2;  // image pixels per cell
  const PAD = 12;  // around the map
  const LEGEND = 58;  // the strip under the map: colour bar, scale bar, north
  const LEAST_WIDTH = 420;  // of the image, for the legend
  const BAR = 200;  // the colour bar's length
  const LONGEST_SCALE = 150;  // the scale bar's
  // Opaque in any mode the page is in: the saved PNG looks the same.
  const BACKGROUND = "#ffffff";
  const INK = "#30343a";
  const EDGE = "#8a9096";
  // From the least depth to the greatest: viridis, from its light green to
  // its dark purple (lightness falls all the way, so it reads in grey too,
  // and without the last, yellow eighth, too faint on white).
  const STOPS = ["aadc32", "5cc863", "27ad81", "21908d", "2c718e", "3b518b", "472c7a", "440154"]
    .map((hex) => [0, 2, 4].map((i) => parseInt(hex.slice(i, i + 2), 16)));
  const RAMP = new Uint8Array(256 * 3);
  for (let i = 0; i < 256; i++) {
    const x = i / 255 * (STOPS.length - 1);
    const k = Math.min(STOPS.length - 2, Math.floor(x));
    for (let j = 0; j < 3; j++) {
      RAMP[3 * i + j] = Math.round(STOPS[k][j] + (STOPS[k + 1][j] - STOPS[k][j]) * (x - k));
    }
  }
  const DIRECTIONS = ["north-west", "north", "north-east", "west", "", "east",
                      "south-west", "south", "south-east"];

  const crcTable = new Int32Array(256);
  for (let n = 0; n < 256; n++) {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xEDB88320 ^ (c >>> 1) : c >>> 1;
    crcTable[n] = c;
  }
  const crc32 = (bytes) => {
    let c = -1;
    for (let i = 0; i < bytes.length; i++) c = crcTable[(c ^ bytes[i]) & 0xFF] ^ (c >>> 8);
    return (c ^ -1) >>> 0;
  };

  // Numbers as the CSV writes them.
  const degrees = (units) => {
    const a = Math.abs(units);
    return `${units < 0 ? "-" : ""}${Math.floor(a / UNITS)}.${String(a % UNITS).padStart(5, "0")}`;
  };
  const depthText = (tenths) => `${Math.floor(tenths / 10)}.${tenths % 10}`;
  // An unwrapped longitude back in the CSV's range; the meridian of 180
  // degrees is 180.00000 as an east edge, -180.00000 as a west one.
  const westText = (u) => degrees(u >= HALF_TURN ? u - TURN : u);
  const eastText = (u) => degrees(u > HALF_TURN ? u - TURN : u);
  const plural = (n, one) => `${n} ${one}${n === 1 ? "" : "s"}`;

  const rampIndex = (picture, depth) => {
    const {from, to} = picture.depth;
    const t = to > from ? Math.min(1, Math.max(0, (depth - from) / (to - from))) : 0.5;
    return Math.round(t * 255);
  };

  // The picture as a PNG, with its legend. @return {blob, crc, size, width,
  // height, map: [x, y, w, h], bar: [x, y, w, h], scale: {metres, px}}.
  async function render(picture) {
    const mapW = picture.cols * PX, mapH = picture.rows * PX;
    const width = Math.max(mapW, LEAST_WIDTH) + 2 * PAD;
    const height = PAD + mapH + LEGEND;
    const mapX = Math.floor((width - mapW) / 2), mapY = PAD;
    let canvas = document.createElement("canvas");
    canvas.width = width;
    canvas.height = height;
    try {
      const g = canvas.getContext("2d");
      g.fillStyle = BACKGROUND;
      g.fillRect(0, 0, width, height);
      g.strokeStyle = EDGE;
      g.lineWidth = 1;
      g.strokeRect(mapX - 1.5, mapY - 1.5, mapW + 3, mapH + 3);

      // The points, all in one image.
      const image = g.getImageData(mapX, mapY, mapW, mapH);
      const px = image.data;
      const {at, depth} = picture.cells;
      for (let i = 0; i < at.length; i++) {
        const col = at[i] % picture.cols, row = (at[i] - col) / picture.cols;
        const k = 3 * rampIndex(picture, depth[i]);
        for (let dy = 0; dy < PX; dy++) {
          for (let dx = 0; dx < PX; dx++) {
            const o = 4 * ((row * PX + dy) * mapW + col * PX + dx);
            px[o] = RAMP[k];
            px[o + 1] = RAMP[k + 1];
            px[o + 2] = RAMP[k + 2];
            px[o + 3] = 255;
          }
        }
      }
      g.putImageData(image, mapX, mapY);

      // The colour bar, its ends' depths under it ("or less", "or more":
      // depths beyond them have the end's colour).
      const barX = PAD, barY = mapY + mapH + 14, barH = 10;
      const {from, to, shallower, deeper} = picture.depth;
      for (let x = 0; x < BAR; x++) {
        // One depth only: one colour, the one its points have.
        const k = 3 * (to > from ? Math.round(x / (BAR - 1) * 255) : rampIndex(picture, from));
        g.fillStyle = `rgb(${RAMP[k]},${RAMP[k + 1]},${RAMP[k + 2]})`;
        g.fillRect(barX + x, barY, 1, barH);
      }
      g.fillStyle = INK;
      g.font = "12px system-ui, sans-serif";
      g.textBaseline = "top";
      g.textAlign = "left";
      g.fillText(`${shallower ? "≤ " : ""}${depthText(from)}`, barX, barY + barH + 4);
      g.textAlign = "right";
      g.fillText(`${deeper ? "≥ " : ""}${depthText(to)}`, barX + BAR, barY + barH + 4);
      g.textAlign = "center";
      g.fillText("depth", barX + BAR / 2, barY + barH + 4);

      // The scale bar: 1, 2 or 5 times a power of ten metres.
      const metresPerPx = picture.metresPerCell / PX;
      let metres = 1;
      for (let p = 1; p <= 1e7; p *= 10) {
        for (const m of [1, 2, 5]) if (m * p / metresPerPx <= LONGEST_SCALE) metres = m * p;
      }
      const scalePx = metres / metresPerPx;
      const scaleRight = width - PAD - 30;
      g.strokeStyle = INK;
      g.beginPath();
      g.moveTo(scaleRight - scalePx, barY - 3);
      g.lineTo(scaleRight - scalePx, barY + 5);
      g.lineTo(scaleRight, barY + 5);
      g.lineTo(scaleRight, barY - 3);
      g.stroke();
      g.fillText(metres < 1000 ? `${metres} m` : `${metres / 1000} km`,
                 scaleRight - scalePx / 2, barY + barH + 4);

      // North, up.
      const northX = width - PAD - 10;
      g.beginPath();
      g.moveTo(northX, barY - 4);
      g.lineTo(northX + 5, barY + 8);
      g.lineTo(northX - 5, barY + 8);
      g.closePath();
      g.fill();
      g.fillText("N", northX, barY + barH + 4);

      const blob = await new Promise((resolve, reject) => canvas.toBlob(
        (made) => (made ? resolve(made) : reject(new Error("no PNG"))), "image/png"));
      const crc = crc32(new Uint8Array(await blob.arrayBuffer()));
      return {blob, crc, size: blob.size, width, height, map: [mapX, mapY, mapW, mapH],
              bar: [barX, barY, BAR, barH], scale: {metres, px: scalePx}};
    } finally {
      // A canvas holds its pixels until collected; iOS counts them all.
      canvas.width = 0;
      canvas.height = 0;
      canvas = null;
    }
  }

  // The figure: the PNG, a marker over it, the point pointed at, and the
  // numbers. `names`: the CSV names of the picture's logs.
  function figure(picture, drawn, names) {
    const cells = picture.cells;
    const {extent} = picture;
    const from = names.length === 1 ? names[0] : `${names.length} logs`;
    const depthRange = `${depthText(picture.depth.least)} to ${depthText(picture.depth.most)}`;
    const edges = `north ${degrees(extent.north)}, south ${degrees(extent.south)}, ` +
      `east ${eastText(extent.east)}, west ${westText(extent.west)}`;
    const outsideTotal = picture.outside.reduce((a, b) => a + b, 0);
    const outside = outsideTotal === 0 ? "none" : `${plural(outsideTotal, "point")}: ` +
      picture.outside.map((n, i) => [n, DIRECTIONS[i]]).filter(([n]) => n > 0)
        .sort((a, b) => b[0] - a[0]).map(([n, where]) => `${n} to the ${where}`).join(", ");

    const fig = document.createElement("figure");
    fig.className = "survey";
    const wrap = (u) => (u >= HALF_TURN ? u - TURN : u);
    fig.dataset.frame = [picture.north, picture.south, wrap(picture.west), wrap(picture.east)]
      .map((u) => u / UNITS).join(",");
    fig.dataset.map = drawn.map.join(",");
    fig.dataset.bar = drawn.bar.join(",");
    fig.dataset.scale = `${drawn.scale.metres},${drawn.scale.px}`;

    const view = document.createElement("div");
    view.className = "survey-view";
    view.tabIndex = 0;
    view.setAttribute("role", "group");
    view.setAttribute("aria-label", `Depth picture of ${from}: the arrow keys move from point ` +
                      "to point, Page Down and Page Up to the next and previous written, Home " +
                      "and End to the first and last written");
    const img = document.createElement("img");
    img.src = URL.createObjectURL(drawn.blob);
    img.width = drawn.width;
    img.height = drawn.height;
    img.alt = `Depth picture of ${from}: ${plural(picture.points, "point")}, depth ` +
      `${depthRange}; ${edges}; outside the picture: ${outside}.`;
    const mark = document.createElement("span");
    mark.className = "survey-mark";
    mark.hidden = true;
    view.append(img, mark);

    const said = document.createElement("p");
    said.className = "survey-point";
    said.setAttribute("aria-live", "polite");
    said.textContent = "Point at a dot, tap it, or use the arrow keys: its line of the CSV shows here.";

    const numbers = document.createElement("dl");
    numbers.className = "survey-numbers";
    const {from: lo, to: hi, shallower, deeper} = picture.depth;
    let colours = `from ${depthText(lo)} (light green) to ${depthText(hi)} (dark purple)`;
    if (lo === hi) colours = `${depthText(lo)} (blue-green)`;
    if (shallower) colours += `; ${plural(shallower, "point")} shallower than ${depthText(lo)} drawn as ${depthText(lo)}`;
    if (deeper) colours += `; ${plural(deeper, "point")} deeper than ${depthText(hi)} drawn as ${depthText(hi)}`;
    const rows = [
      ["points", "Points", String(picture.points)],
      ["depth", "Depth", depthRange],
      ["north", "North", degrees(extent.north)],
      ["south", "South", degrees(extent.south)],
      ["east", "East", eastText(extent.east)],
      ["west", "West", westText(extent.west)],
      ["outside", "Outside the picture", outside],
      ["colour", "Colour: depth", colours],
    ];
    for (const [key, label, value] of rows) {
      const item = document.createElement("div");
      item.className = key === "outside" || key === "colour" ? "wide" : "";
      const dt = document.createElement("dt");
      dt.textContent = label;
      const dd = document.createElement("dd");
      dd.dataset.key = key;
      dd.textContent = value;
      item.append(dt, dd);
      numbers.append(item);
    }
    const rule = document.createElement("p");
    rule.className = "muted";
    rule.textContent = "The frame holds every point that lies within three interquartile " +
      "ranges beyond the quartiles of the latitudes or (where there are eight or more) of the " +
      "distinct latitudes, and the same of the longitudes" +
      (picture.sampled ? " (of an even sample of 65536 of the points)" : "") +
      "; each dot is the last point written in its place.";
    const caption = document.createElement("figcaption");
    caption.append(numbers, rule);
    fig.append(view, said, caption);

    // Pointing at a point.
    const [mapX, mapY] = drawn.map;
    const cols = picture.cols;
    const colOf = (i) => cells.at[i] % cols;
    const rowOf = (i) => Math.floor(cells.at[i] / cols);
    let chosen = -1;
    const choose = (i) => {
      chosen = i;
      mark.style.left = `${(mapX + (colOf(i) + 0.5) * PX) / drawn.width * 100}%`;
      mark.style.top = `${(mapY + (rowOf(i) + 0.5) * PX) / drawn.height * 100}%`;
      mark.hidden = false;
      const count = cells.count[i];
      said.textContent = `Line ${cells.line[i]} of ${names[cells.log[i]]}: latitude ` +
        `${degrees(cells.lat[i])}, longitude ${degrees(cells.lon[i])}, depth ` +
        `${depthText(cells.depth[i])}` + (count > 1 ? ` (the last written of ${count} points here)` : "");
    };
    // The drawn point of cell `c`, or -1.
    const inCell = (c) => {
      let lo = 0, hi = cells.at.length - 1;
      while (lo <= hi) {
        const mid = (lo + hi) >> 1;
        if (cells.at[mid] === c) return mid;
        if (cells.at[mid] < c) lo = mid + 1; else hi = mid - 1;
      }
      return -1;
    };
    // The drawn point nearest cell (col, row), within `reach` cells, or -1.
    const near = (col, row, reach) => {
      let best = -1, bestD = Infinity;
      for (let dy = -reach; dy <= reach; dy++) {
        for (let dx = -reach; dx <= reach; dx++) {
          const c = col + dx, r = row + dy;
          if (c < 0 || c >= cols || r < 0 || r >= picture.rows) continue;
          const d = dx * dx + dy * dy;
          if (d >= bestD) continue;
          const i = inCell(r * cols + c);
          if (i >= 0) {
            best = i;
            bestD = d;
          }
        }
      }
      return best;
    };
    const pointAt = (e) => {
      const box = img.getBoundingClientRect();
      if (box.width === 0 || box.height === 0) return;
      const x = (e.clientX - box.left) * drawn.width / box.width;
      const y = (e.clientY - box.top) * drawn.height / box.height;
      // A finger covers more than a mouse's point.
      const reach = Math.ceil((e.pointerType === "mouse" ? 4 : 12) * drawn.width / box.width / PX);
      const i = near(Math.floor((x - mapX) / PX), Math.floor((y - mapY) / PX), reach);
      if (i >= 0) choose(i);
    };
    view.addEventListener("pointermove", pointAt);
    view.addEventListener("pointerdown", pointAt);

    // Written order: by log, then by line.
    const before = (i, j) => cells.log[i] < cells.log[j] ||
      (cells.log[i] === cells.log[j] && cells.line[i] < cells.line[j]);
    const extreme = (last) => {
      let best = 0;
      for (let i = 1; i < cells.at.length; i++) if (before(best, i) === last) best = i;
      return best;
    };
    // The drawn point written next after the chosen one (or just before it),
    // or -1: every point is reached this way, which the arrows alone cannot
    // promise (a point may be nobody's nearest in any direction).
    const written = (later) => {
      let best = -1;
      for (let i = 0; i < cells.at.length; i++) {
        if (i === chosen || before(chosen, i) !== later) continue;
        if (best < 0 || before(i, best) === later) best = i;
      }
      return best;
    };
    // The nearest drawn point in the direction (dx, dy) from the chosen
    // one: within 45 degrees of it if there is one, else anywhere that way.
    const step = (dx, dy) => {
      const col = colOf(chosen), row = rowOf(chosen);
      let best = -1, bestScore = Infinity;
      for (let i = 0; i < cells.at.length; i++) {
        const x = colOf(i) - col, y = rowOf(i) - row;
        const along = x * dx + y * dy, across = Math.abs(x * dy - y * dx);
        if (along <= 0) continue;
        const score = along * along + across * across + (across > along ? 1e12 : 0);
        if (score < bestScore) {
          best = i;
          bestScore = score;
        }
      }
      return best;
    };
    const moves = {ArrowLeft: [-1, 0], ArrowRight: [1, 0], ArrowUp: [0, -1], ArrowDown: [0, 1]};
    view.addEventListener("keydown", (e) => {
      let next = -1;
      if (e.key === "Home" || (e.key === "PageDown" && chosen < 0)) next = extreme(false);
      else if (e.key === "End" || ((moves[e.key] || e.key === "PageUp") && chosen < 0)) next = extreme(true);
      else if (moves[e.key]) next = step(...moves[e.key]);
      else if (e.key === "PageDown" || e.key === "PageUp") next = written(e.key === "PageDown");
      else return;
      e.preventDefault();
      if (next >= 0) choose(next);
    });
    return fig;
  }

  // A saving link for a PNG.
  const link = (png) => {
    const a = document.createElement("a");
    a.className = "png";
    a.href = URL.createObjectURL(png.blob);
    a.download = png.name;
    a.textContent = `Save ${png.name}`;
    return a;
  };

  const logs = [];  // {csvName, csv, png: {name, blob, crc, size} or null}, in the list's order
  let section = null;
  let together = {asked: 0, shown: null, png: null, logs: 0};

  return {
    // A log converted: its picture under its summary, once made.
    // `message`: the worker's {picture, csvName, csv}.
    show(row, message) {
      if (!message.picture) {
        row.dataset.picture = "none";
        return;
      }
      const started = performance.now();
      const entry = {csvName: message.csvName, csv: message.csv, png: null};
      logs.push(entry);
      row.dataset.picture = "drawing";
      render(message.picture).then((drawn) => {
        const dot = message.csvName.lastIndexOf(".");
        entry.png = {name: `${message.csvName.slice(0, dot)}.png`, blob: drawn.blob,
                     crc: drawn.crc, size: drawn.size};
        row.querySelector(".actions").append(link(entry.png));
        row.append(figure(message.picture, drawn, [message.csvName]));
        row.dataset.pictureMs = (performance.now() - started).toFixed(0);
        row.dataset.picture = "shown";
      }).catch(() => {
        row.dataset.picture = "none";
      });
    },
    // The message that asks the worker for the picture of all logs, once
    // two or more have points and one came since the last asking; or null.
    ask() {
      if (logs.length < 2 || logs.length === together.logs) return null;
      together.logs = logs.length;
      together.asked++;
      together.names = logs.map((entry) => entry.csvName);
      return {id: `together ${together.asked}`, together: logs.map((entry) => entry.csv)};
    },
    // The worker's answer: {id, picture}.
    shown(message) {
      if (message.id !== `together ${together.asked}` || !message.picture) return;
      const names = together.names;
      render(message.picture).then((drawn) => {
        if (message.id !== `together ${together.asked}`) return;
        if (!section) {
          section = document.createElement("section");
          section.id = "together";
          const h = document.createElement("h2");
          h.textContent = "All logs together";
          section.append(h);
          list.after(section);
        }
        if (together.shown) {
          for (const url of together.shown) URL.revokeObjectURL(url);
          section.querySelector(".actions").remove();
          section.querySelector("figure").remove();
        }
        together.png = {name: "all-logs.png", blob: drawn.blob, crc: drawn.crc, size: drawn.size};
        const actions = document.createElement("p");
        actions.className = "actions";
        const a = link(together.png);
        actions.append(a);
        const fig = figure(message.picture, drawn, names);
        section.append(actions, fig);
        together.shown = [a.href, fig.querySelector("img").src];
        section.dataset.logs = String(names.length);
      }).catch(() => {
        // No picture of them all this time (the canvas refused, say): each
        // log's own picture stands, and the next log asks again.
      });
    },
    // The PNGs made so far, for the zip: {name, blob, crc, size}.
    files() {
      const files = logs.filter((entry) => entry.png).map((entry) => entry.png);
      if (together.png) files.push(together.png);
      return files;
    },
  };
}
