'use strict';

// zelk-scan: listens on one advertising channel, decodes every frame, and keeps a table of the
// advertisers heard: redrawn in place in a terminal, one JSON line per frame otherwise.
const fs = require('node:fs');
const { decodeFrame, toPcap } = require('../air');
const { parseCommandLine, numberOption, usage } = require('./options');
const { RADIO_OPTIONS, radioHelp, radioOptions, untilStopped, runCommand, main } = require('./command');

const PROGRAM = 'zelk-scan';

const OPTIONS = Object.freeze({
  channel: { type: 'string' },
  ...RADIO_OPTIONS,
  pcap: { type: 'string' },
  json: { type: 'boolean' },
  help: { type: 'boolean', short: 'h' },
});

const HELP = `Usage: zelk-scan [--channel 37|38|39] --ce LINE [radio options] [--pcap FILE] [--json]

Listens for BLE advertisements on one advertising channel and shows who is heard: address,
name, URL, battery, temperature, frames, frames lost by reason, and when last heard. In a
terminal the table redraws in place; piped (or with --json), every frame is one JSON line.

  --channel N       the advertising channel, 37, 38 or 39 (default 37)

${radioHelp(20)}
Output:
  --pcap FILE       also write every frame heard to FILE, for Wireshark (written as
                    frames arrive, so that Ctrl-C loses nothing)
  --json            one JSON object per frame, also in a terminal
  -h, --help        this text

Lost frames: crc (damaged on the air), length (a length that does not fit), pduType (not
an advertisement with data, e.g. a scan request), structures (broken AD structures).
`;

const LOSS_REASONS = Object.freeze(['crc', 'length', 'pduType', 'structures']);
// Redraws of the table: at most this often, and at least this often for the "last seen" ages.
const REDRAW_MS = 250;
const REFRESH_MS = 1000;

// The pcap file as it grows: the file header first, then each record as its frame arrives.
class PcapWriter {
  constructor(file) {
    this.fd = fs.openSync(file, 'w');
    fs.writeSync(this.fd, toPcap([]));
  }

  // Writes the frame with its arrival time; a frame whose header claims more bytes than it
  // holds cannot be dewhitened into a record and is left out.
  write(frame, timeMs) {
    const record = pcapRecord(frame);
    if (record === undefined) return;
    record.writeUInt32LE(Math.floor(timeMs / 1000), 0);
    record.writeUInt32LE(Math.round((timeMs % 1000) * 1000), 4);
    fs.writeSync(this.fd, record);
  }

  close() {
    fs.closeSync(this.fd);
  }
}

const PCAP_HEADER = 24;
// A record: 16 bytes of record header, 10 of pseudo-header and the 4-byte access address before
// the PDU.
const PDU_IN_RECORD = 16 + 10 + 4;

function pcapRecord(frame) {
  try {
    return toPcap([frame]).subarray(PCAP_HEADER);
  } catch (error) {
    if (error.code === 'InvalidArg') return undefined;
    throw error;
  }
}

// The advertiser address a damaged frame names, if it has one: bytes 2 to 7 of its dewhitened
// PDU, least significant first.
function claimedAddress(frame) {
  const record = pcapRecord(frame);
  if (record === undefined || record.length < PDU_IN_RECORD + 8) return undefined;
  const bytes = Buffer.from(record.subarray(PDU_IN_RECORD + 2, PDU_IN_RECORD + 8)).reverse();
  return Array.from(bytes, (byte) => byte.toString(16).toUpperCase().padStart(2, '0')).join(':');
}

const noLosses = () => Object.fromEntries(LOSS_REASONS.map((reason) => [reason, 0]));

// What has been heard, per advertiser address. Damaged frames count against the advertiser whose
// address they name when it has been heard intact before, since the address is then most likely
// right; the rest against no one (`address` null).
class AdvertiserTable {
  constructor() {
    this.rows = new Map();
    this.unknown = { address: null, frames: 0, losses: noLosses(), lastSeen: null };
    this.frames = 0;
    this.lost = 0;
    // Frames the radio module dropped because this process fell behind.
    this.dropped = 0;
  }

  add(frame, decoded, timeMs) {
    this.frames += 1;
    if (decoded.ok) {
      let row = this.rows.get(decoded.address);
      if (row === undefined) {
        row = { address: decoded.address, name: null, url: null, battery: null, temperature: null, frames: 0 };
        row.losses = noLosses();
        this.rows.set(decoded.address, row);
      }
      row.frames += 1;
      row.lastSeen = timeMs;
      for (const key of ['name', 'url', 'battery', 'temperature']) {
        if (decoded[key] !== null) row[key] = decoded[key];
      }
      return row;
    }
    this.lost += 1;
    const row = this.rows.get(claimedAddress(frame)) ?? this.unknown;
    row.losses[decoded.reason] += 1;
    if (row === this.unknown) row.lastSeen = timeMs;
    return row;
  }

  // The rows to show: the advertisers in the order first heard, so that rows stay in place from
  // one drawing to the next, then the losses that name no one.
  list() {
    const rows = [...this.rows.values()];
    if (this.unknown.lastSeen !== null) rows.push(this.unknown);
    return rows;
  }
}

const COLUMNS = Object.freeze([
  { title: 'ADDRESS', text: (row) => row.address ?? '(unknown)' },
  { title: 'NAME', text: (row) => row.name ?? '' },
  { title: 'URL', text: (row) => row.url ?? '' },
  { title: 'BATT', text: (row) => (row.battery === null || row.battery === undefined ? '' : `${row.battery}%`) },
  {
    title: 'TEMP',
    text: (row) => (row.temperature === null || row.temperature === undefined ? '' : `${row.temperature}°C`),
  },
  { title: 'FRAMES', text: (row) => (row.address === null ? '' : String(row.frames)) },
  {
    title: 'LOST crc/len/type/struct',
    text: (row) => LOSS_REASONS.map((reason) => row.losses[reason]).join('/'),
  },
  { title: 'LAST SEEN', text: (row, now) => `${Math.max(0, (now - row.lastSeen) / 1000).toFixed(1)} s ago` },
]);

// The table as lines of text, each cut to `width` columns so that none wraps.
function tableLines(table, { channel, now, width }) {
  const rows = table.list();
  const cells = rows.map((row) => COLUMNS.map((column) => column.text(row, now)));
  const widths = COLUMNS.map((column, index) =>
    Math.max(column.title.length, ...cells.map((line) => line[index].length)),
  );
  const format = (values) =>
    values
      .map((value, index) => value.padEnd(widths[index]))
      .join('  ')
      .trimEnd();
  const dropped = table.dropped > 0 ? `, ${table.dropped} dropped (this process fell behind)` : '';
  const lines = [
    `channel ${channel}: ${table.rows.size} advertisers, ${table.frames} frames, ${table.lost} lost${dropped}; Ctrl-C stops`,
    format(COLUMNS.map((column) => column.title)),
    ...cells.map(format),
  ];
  return width > 0 ? lines.map((line) => [...line].slice(0, width).join('')) : lines;
}

// Draws the table in place: back up over the previous drawing, rewrite every line, clear the rest.
class TableView {
  constructor(io, table, channel) {
    this.io = io;
    this.table = table;
    this.channel = channel;
    this.drawnLines = 0;
    this.lastDraw = -Infinity;
    this.timer = null;
    this.refresh = setInterval(() => this.draw(), REFRESH_MS);
    this.draw();
  }

  // Called on every frame: draws now, or once the redraw interval has passed since the last time.
  changed() {
    if (this.timer !== null) return;
    const wait = this.lastDraw + REDRAW_MS - this.io.now();
    if (wait <= 0) this.draw();
    else this.timer = setTimeout(() => this.draw(), wait);
  }

  draw() {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
    this.lastDraw = this.io.now();
    const lines = tableLines(this.table, { channel: this.channel, now: this.lastDraw, width: this.io.stdout.columns ?? 0 });
    const up = this.drawnLines > 0 ? `\x1b[${this.drawnLines}F` : '';
    this.io.stdout.write(`${up}${lines.map((line) => `${line}\x1b[K\n`).join('')}\x1b[J`);
    this.drawnLines = lines.length;
  }

  close() {
    clearInterval(this.refresh);
    this.draw();
  }
}

const finite = (value) => (Number.isFinite(value) ? value : null);

// One JSON line's object for a frame and its decode.
function frameRecord(frame, decoded, timeMs) {
  const base = { time: new Date(timeMs).toISOString(), channel: frame.channel, rfChannel: frame.rfChannel };
  if (!decoded.ok) {
    return { ...base, ok: false, reason: decoded.reason, payload: Buffer.from(frame.payload).toString('hex') };
  }
  return {
    ...base,
    ok: true,
    address: decoded.address,
    addressType: decoded.addressType,
    pduType: decoded.pduType,
    name: decoded.name,
    url: decoded.url,
    battery: decoded.battery,
    // NaN and the infinities that a FLOAT can hold have no JSON form.
    temperature: decoded.temperature === null ? null : finite(decoded.temperature),
    txPower: decoded.txPower,
    data: decoded.data.toString('hex'),
  };
}

function scanSettings(values) {
  const settings = { json: values.json === true, pcap: values.pcap };
  settings.channel = values.channel === undefined ? 37 : numberOption('channel', values.channel, { min: 37, max: 39, integer: true });
  if (settings.pcap === '') throw usage('--pcap needs a file name');
  settings.radio = radioOptions(values);
  return settings;
}

// The receive time of a frame in milliseconds since 1970: the radio's own when it is one, else now.
function receivedAt(frame, io) {
  const now = io.now();
  const { time } = frame;
  if (typeof time === 'number' && Math.abs(time - now) < 86_400_000) return time;
  if (time instanceof Date && Math.abs(time.getTime() - now) < 86_400_000) return time.getTime();
  return now;
}

async function scan(argv, io) {
  const values = parseCommandLine(argv, OPTIONS);
  if (values.help) {
    io.stdout.write(HELP);
    return 0;
  }
  const settings = scanSettings(values);
  const { stopped, release } = untilStopped(io);
  const table = new AdvertiserTable();
  const stop = new AbortController();
  let pcap;
  let radio;
  let view;
  let failure;
  // A signal ends the scan as the radio module's own way to stop one: abort its signal.
  stopped.then(() => stop.abort());
  try {
    radio = await io.openRadio(settings.radio);
    if (settings.pcap !== undefined) {
      try {
        pcap = new PcapWriter(settings.pcap);
      } catch (error) {
        throw new Error(`cannot write ${settings.pcap}: ${error.message}`);
      }
    }
    const live = io.stdout.isTTY === true && !settings.json;
    if (live) view = new TableView(io, table, settings.channel);
    const heard = radio.scan({ channel: settings.channel, signal: stop.signal });
    for await (const frame of heard) {
      const timeMs = receivedAt(frame, io);
      const decoded = decodeFrame(frame.payload, frame.channel);
      table.add(frame, decoded, timeMs);
      table.dropped = heard.lost ?? 0;
      pcap?.write(frame, timeMs);
      if (live) view.changed();
      else io.stdout.write(`${JSON.stringify(frameRecord(frame, decoded, timeMs))}\n`);
    }
  } catch (error) {
    failure = error;
    throw error;
  } finally {
    release();
    stop.abort();
    view?.close();
    pcap?.close();
    // After a failure, its message is the one to report, not one of closing.
    await radio?.close().catch((error) => {
      if (failure === undefined) throw error;
    });
  }
  return 0;
}

module.exports = {
  HELP,
  OPTIONS,
  AdvertiserTable,
  tableLines,
  scan,
  run: (argv, io) => runCommand(PROGRAM, scan, argv, io),
  main: () => main(PROGRAM, scan),
};
