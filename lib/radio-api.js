'use strict';

// `zelk_node/radio` over the radio module's native functions: options and frames are checked here
// and read once into plain values; the chip work and its timing are native, on one thread per open
// radio. `createRadio(native, main)` takes the loaded radio module and the main module (for
// RadioConfig, DataRate and FifoState), so that tests can put other builds under it.
const { EventEmitter } = require('node:events');
const { copyBytes, describe, readList } = require('./air-input');

const MIN_SPEED_HZ = 1_000;
const MAX_SPEED_HZ = 10_000_000;
const DEFAULT_SPEED_HZ = 8_000_000;
const DEFAULT_SPI = '/dev/spidev0.0';
const MAX_LINE = 1023;
const MIN_INTERVAL_MS = 20;
const MAX_INTERVAL_MS = 10_240;
const DEFAULT_INTERVAL_MS = 100;
const MAX_PAYLOAD = 32;
const MAX_RF_CHANNEL = 125;
// BLE's advertising channels and the RF channels (MHz above 2400) they are on.
const ADVERTISING_RF_CHANNELS = new Map([
  [37, 2],
  [38, 26],
  [39, 80],
]);
// Frames the scan iterator holds for a consumer that is behind; later ones are dropped and counted.
const SCAN_QUEUE_BOUND = 4096;
// One received frame in a batch from the native module: its time (a double), its RF channel, its
// length and 32 payload bytes, padded to keep every time 8-byte aligned.
const FRAME_RECORD = 48;
const TIME_BYTES = 8;
const RECORD_DOUBLES = FRAME_RECORD / TIME_BYTES;

function radioError(code, message) {
  const error = new Error(message);
  error.code = code;
  return error;
}
const invalid = (message) => radioError('InvalidArg', message);

// The failure that the native module hands over: its Error, or another value when the error itself
// could not be made.
function failureOf(value) {
  return value instanceof Error ? value : radioError('IoError', 'The radio failed, and its error could not be made');
}

const isPlainObject = (value) => typeof value === 'object' && value !== null && !Array.isArray(value);

// Reads the named options of `value` once each, refusing any other name.
function readOptions(value, what, names) {
  if (value === undefined) return {};
  if (!isPlainObject(value)) throw invalid(`${what}: expected an object, got ${describe(value)}`);
  const read = {};
  for (const key of Object.keys(value)) {
    if (!names.includes(key)) {
      throw invalid(`${what}.${key}: not an option; the options are ${names.join(', ')}`);
    }
    read[key] = value[key];
  }
  return read;
}

function integerIn(value, what, min, max) {
  if (!Number.isInteger(value) || value < min || value > max) {
    throw invalid(`${what}: expected an integer from ${min} to ${max}, got ${describe(value)}`);
  }
  return value;
}

function nonEmptyString(value, what) {
  if (typeof value !== 'string' || value.length === 0 || value.includes('\0')) {
    throw invalid(`${what}: expected a non-empty string, got ${describe(value)}`);
  }
  return value;
}

// A payload's bytes, copied out of any typed array or DataView (of any realm, whatever its own
// `length` says): later changes to the caller's bytes do not reach the air.
function readPayload(payload, what) {
  const bytes = copyBytes(payload);
  if (bytes === undefined || bytes.length === 0 || bytes.length > MAX_PAYLOAD) {
    throw invalid(`${what}: expected a Buffer of 1 to ${MAX_PAYLOAD} bytes, got ${describe(payload)}`);
  }
  return bytes;
}

// One frame of an advertisingFrames() result, each property read once.
function readFrame(frame, what) {
  if (!isPlainObject(frame)) {
    throw invalid(`${what}: expected a frame { rfChannel, payload }, got ${describe(frame)}`);
  }
  const rfChannel = frame.rfChannel;
  const payload = frame.payload;
  integerIn(rfChannel, `${what}.rfChannel`, 0, MAX_RF_CHANNEL);
  return [rfChannel, readPayload(payload, `${what}.payload`)];
}

// The frames of advertise(): one advertisingFrames() result, or an array of them sent in turn.
// Every element is read once; holes are refused by index.
function readFrameSets(frames) {
  const expected = 'what advertisingFrames() gives, or an array of such results';
  if (!Array.isArray(frames)) throw invalid(`frames: expected ${expected}, got ${describe(frames)}`);
  const items = readList(frames, 'frames', 'a frame or an array of frames');
  if (items.length === 0) throw invalid(`frames: expected ${expected}, got an empty array`);
  const nested = Array.isArray(items[0]);
  const sets = nested ? items : [items];
  return sets.map((set, index) => {
    const what = nested ? `frames[${index}]` : 'frames';
    if (!Array.isArray(set)) throw invalid(`${what}: expected an array of frames, got ${describe(set)}`);
    const elements = nested ? readList(set, what, 'a frame') : set;
    if (elements.length === 0) throw invalid(`${what}: expected a non-empty array of frames, got an empty array`);
    return elements.flatMap((frame, at) => readFrame(frame, `${what}[${at}]`));
  });
}

function createRadio(native, main) {
  const { RadioConfig, DataRate, FifoState } = main;

  // RadioConfig's own accessors and methods, called on the value: they read what the record holds
  // natively, whatever the object's own or a subclass's properties say, and throw for anything
  // that wraps no RadioConfig (a Proxy over one or an Object.create of its prototype included).
  const { prototype } = RadioConfig;
  const uncurry = (fn) => Function.prototype.call.bind(fn);
  const get = (name) => uncurry(Object.getOwnPropertyDescriptor(prototype, name).get);
  const readers = Object.fromEntries(
    ['channel', 'payloadLength', 'addressLength', 'crcLength', 'paLevel', 'dataRate', 'lnaEnable', 'autoAck',
      'autoRetryDelay', 'autoRetryCount', 'dynamicPayloads', 'ackPayloads', 'askNoAck', 'rxDr', 'txDs', 'txDf',
      'txAddress'].map((name) => [name, get(name)]),
  );
  const isRxPipeEnabled = uncurry(prototype.isRxPipeEnabled);
  const getRxAddress = uncurry(prototype.getRxAddress);

  // The settings of a RadioConfig, read once, in the native module's flat order.
  function settingsOf(config) {
    const notConfig = () =>
      invalid(`config: expected a RadioConfig of zelk_node (bleConfig() or new RadioConfig()), got ${describe(config)}`);
    if (config === null || typeof config !== 'object') throw notConfig();
    try {
      const read = (name) => readers[name](config);
      let openPipes = 0;
      for (let pipe = 0; pipe < 8; pipe += 1) if (isRxPipeEnabled(config, pipe)) openPipes |= 1 << pipe;
      const pipeBytes = Buffer.alloc(6);
      for (let pipe = 2; pipe < 8; pipe += 1) pipeBytes[pipe - 2] = getRxAddress(config, pipe)[0];
      const flag = (name) => (read(name) ? 1 : 0);
      return [
        read('channel'),
        read('payloadLength'),
        read('addressLength'),
        read('crcLength'),
        read('paLevel'),
        read('dataRate'),
        flag('lnaEnable'),
        read('autoAck'),
        read('autoRetryDelay'),
        read('autoRetryCount'),
        flag('dynamicPayloads'),
        flag('ackPayloads'),
        flag('askNoAck'),
        flag('rxDr'),
        flag('txDs'),
        flag('txDf'),
        openPipes,
        read('txAddress'),
        getRxAddress(config, 0),
        getRxAddress(config, 1),
        pipeBytes,
      ];
    } catch {
      throw notConfig();
    }
  }

  function configOf(settings) {
    const [
      channel, payloadLength, addressLength, crcLength, paLevel, dataRate, lnaEnable, autoAck,
      retryDelay, retryCount, dynamicPayloads, ackPayloads, askNoAck, rxDr, txDs, txDf, openPipes,
      txAddress, pipe0, pipe1, pipeBytes,
    ] = settings;
    const config = new RadioConfig();
    config.channel = channel;
    config.payloadLength = payloadLength;
    config.addressLength = addressLength;
    config.crcLength = crcLength;
    config.paLevel = paLevel;
    config.dataRate = dataRate;
    config.lnaEnable = lnaEnable === 1;
    // In this order: each of these also sets what the next ones then replace.
    config.dynamicPayloads = dynamicPayloads === 1;
    config.ackPayloads = ackPayloads === 1;
    config.autoAck = autoAck;
    config.setAutoRetries(retryDelay, retryCount);
    config.askNoAck = askNoAck === 1;
    config.rxDr = rxDr === 1;
    config.txDs = txDs === 1;
    config.txDf = txDf === 1;
    config.txAddress = txAddress;
    config.setRxAddress(0, pipe0);
    config.setRxAddress(1, pipe1);
    for (let pipe = 2; pipe < 8; pipe += 1) config.setRxAddress(pipe, pipeBytes.subarray(pipe - 2, pipe - 1));
    for (let pipe = 0; pipe < 8; pipe += 1) if ((openPipes & (1 << pipe)) === 0) config.closeRxPipe(pipe);
    return config;
  }

  // Radios advertising or scanning, held so that they are not collected while the thread works.
  const working = new Set();

  class Advertiser extends EventEmitter {
    #handle;
    #ended;
    #error = null;
    #stopping = null;

    constructor(handle, sets, interval, onEnd) {
      super();
      this.#handle = handle;
      let settle;
      this.#ended = new Promise((resolve) => {
        settle = resolve;
      });
      // Called with nothing for success, or with the failure.
      native.advertise(handle, sets, interval, (...failure) => {
        const error = failure.length === 0 ? null : failureOf(failure[0]);
        onEnd();
        this.#error = error;
        settle();
        if (error && this.listenerCount('error') > 0) this.emit('error', error);
        this.emit('end');
      });
    }

    /** Advertising events sent so far. */
    get events() {
      return native.counters(this.#handle)[0];
    }

    /** Ends advertising after the current event and powers the chip down; rejects with the error
     * that ended it, if one did. */
    stop() {
      if (this.#stopping === null) {
        native.stop(this.#handle);
        this.#stopping = this.#ended.then(() => {
          if (this.#error) throw this.#error;
        });
      }
      return this.#stopping;
    }
  }

  class Radio {
    #handle;
    #closed = false;

    // For the tests and the benchmark, which read the native counters.
    static handleOf(radio) {
      return radio.#handle;
    }

    constructor(handle) {
      this.#handle = handle;
    }

    /** The DataRate members this chip has. */
    get dataRates() {
      const rates = [DataRate.Mbps1, DataRate.Mbps2];
      if (native.hasKbps250(this.#handle)) rates.push(DataRate.Kbps250);
      return rates;
    }

    configure(config) {
      native.configure(this.#handle, settingsOf(config));
    }

    readConfig() {
      return configOf(native.readConfig(this.#handle));
    }

    get fifo() {
      const bits = native.fifoStatus(this.#handle);
      const state = (full, empty) => (full ? FifoState.Full : empty ? FifoState.Empty : FifoState.Occupied);
      return { tx: state(bits & 0x20, bits & 0x10), rx: state(bits & 0x02, bits & 0x01) };
    }

    get status() {
      const bits = native.status(this.#handle);
      const pipe = (bits >> 1) & 0x07;
      return {
        rxDr: (bits & 0x40) !== 0,
        txDs: (bits & 0x20) !== 0,
        txDf: (bits & 0x10) !== 0,
        rxPipe: pipe <= 5 ? pipe : null,
        txFull: (bits & 0x01) !== 0,
      };
    }

    /** How often a chip that had reset was set up again and went on. */
    get recoveries() {
      return native.counters(this.#handle)[1];
    }

    async send(payload, options) {
      const { rfChannel } = readOptions(options, 'options', ['rfChannel']);
      integerIn(rfChannel, 'options.rfChannel', 0, MAX_RF_CHANNEL);
      return native.send(this.#handle, rfChannel, readPayload(payload, 'payload')).then(
        () => undefined,
        (failure) => {
          throw failureOf(failure);
        },
      );
    }

    advertise(frames, options) {
      const sets = readFrameSets(frames);
      const { interval = DEFAULT_INTERVAL_MS } = readOptions(options, 'options', ['interval']);
      integerIn(interval, 'options.interval', MIN_INTERVAL_MS, MAX_INTERVAL_MS);
      working.add(this);
      try {
        return new Advertiser(this.#handle, sets, interval, () => working.delete(this));
      } catch (error) {
        working.delete(this);
        throw error;
      }
    }

    scan(options) {
      const { channel = 37, signal } = readOptions(options, 'options', ['channel', 'signal']);
      const rfChannel = ADVERTISING_RF_CHANNELS.get(channel);
      if (rfChannel === undefined) {
        throw invalid(`options.channel: expected an advertising channel, 37, 38 or 39, got ${describe(channel)}`);
      }
      if (signal !== undefined && !(signal instanceof AbortSignal)) {
        throw invalid(`options.signal: expected an AbortSignal, got ${describe(signal)}`);
      }
      return new Scan(this.#handle, channel, rfChannel, signal);
    }

    async close() {
      this.#closed = true;
      native.close(this.#handle);
    }

    get closed() {
      return this.#closed;
    }
  }

  // The async iterable of scan(): listening starts at the first next() and stops when the loop is
  // left, the signal aborts, or an error ends it (the error rejects the pending next()).
  class Scan {
    #handle;
    #channel;
    #rfChannel;
    #signal;
    #queue = [];
    #waiting = null;
    #state = 'new'; // new, listening, ended
    #error = null;
    #ended = null;
    #onAbort = () => this.#stop();
    #dropped = 0;

    constructor(handle, channel, rfChannel, signal) {
      this.#handle = handle;
      this.#channel = channel;
      this.#rfChannel = rfChannel;
      this.#signal = signal;
    }

    [Symbol.asyncIterator]() {
      return this;
    }

    #start() {
      if (this.#signal?.aborted) {
        this.#state = 'ended';
        return;
      }
      let settle;
      this.#ended = new Promise((resolve) => {
        settle = resolve;
      });
      const channel = this.#channel;
      native.scan(
        this.#handle,
        this.#rfChannel,
        // A batch in one Buffer, a record per frame; the times are doubles in the host's byte
        // order (little-endian on every target), read through one Float64Array over the batch.
        (batch) => {
          const times = batch.byteOffset % TIME_BYTES === 0
            ? new Float64Array(batch.buffer, batch.byteOffset, batch.length / TIME_BYTES)
            : null;
          for (let index = 0, at = 0; at < batch.length; index += 1, at += FRAME_RECORD) {
            const start = at + TIME_BYTES + 2;
            const frame = {
              channel,
              rfChannel: batch[at + TIME_BYTES],
              payload: batch.subarray(start, start + batch[at + TIME_BYTES + 1]),
              time: times === null ? batch.readDoubleLE(at) : times[index * RECORD_DOUBLES],
            };
            if (this.#waiting !== null) {
              const resolve = this.#waiting.resolve;
              this.#waiting = null;
              resolve({ value: frame, done: false });
            } else if (this.#queue.length < SCAN_QUEUE_BOUND) {
              this.#queue.push(frame);
            } else {
              this.#dropped += 1;
            }
          }
        },
        (...failure) => {
          const error = failure.length === 0 ? null : failureOf(failure[0]);
          working.delete(this);
          this.#signal?.removeEventListener('abort', this.#onAbort);
          this.#state = 'ended';
          this.#error = error;
          settle();
          this.#flushWaiting();
        },
      );
      this.#state = 'listening';
      working.add(this);
      this.#signal?.addEventListener('abort', this.#onAbort, { once: true });
    }

    #flushWaiting() {
      if (this.#waiting === null || this.#queue.length > 0) return;
      const { resolve, reject } = this.#waiting;
      this.#waiting = null;
      if (this.#error) {
        const error = this.#error;
        this.#error = null;
        reject(error);
      } else {
        resolve({ value: undefined, done: true });
      }
    }

    #stop() {
      if (this.#state === 'listening') native.stop(this.#handle);
      else this.#state = 'ended';
      return this.#ended ?? Promise.resolve();
    }

    async next() {
      if (this.#state === 'new') this.#start();
      if (this.#queue.length > 0) return { value: this.#queue.shift(), done: false };
      if (this.#state === 'ended') {
        if (this.#error) {
          const error = this.#error;
          this.#error = null;
          throw error;
        }
        return { value: undefined, done: true };
      }
      return new Promise((resolve, reject) => {
        this.#waiting = { resolve, reject };
      });
    }

    async return() {
      this.#queue.length = 0;
      await this.#stop();
      this.#error = null;
      return { value: undefined, done: true };
    }

    /** Frames the module dropped because JavaScript was behind (beyond the queue bound). */
    get lost() {
      return this.#dropped + native.counters(this.#handle)[2];
    }
  }

  const OPTION_NAMES = ['spi', 'speedHz', 'ce'];

  async function openRadio(options) {
    const read = readOptions(options, 'options', OPTION_NAMES);
    const spi = read.spi === undefined ? DEFAULT_SPI : nonEmptyString(read.spi, 'options.spi');
    const speedHz =
      read.speedHz === undefined ? DEFAULT_SPEED_HZ : integerIn(read.speedHz, 'options.speedHz', MIN_SPEED_HZ, MAX_SPEED_HZ);
    if (read.ce === undefined) throw invalid('options.ce: required, as { line, chip }: the GPIO line wired to CE');
    const ce = readOptions(read.ce, 'options.ce', ['line', 'chip']);
    const line = integerIn(ce.line, 'options.ce.line', 0, MAX_LINE);
    const chip = ce.chip === undefined ? '' : nonEmptyString(ce.chip, 'options.ce.chip');
    return new Radio(native.open(spi, speedHz, chip, line));
  }

  return { openRadio, handleOf: Radio.handleOf };
}

module.exports = { createRadio, SCAN_QUEUE_BOUND };
