'use strict';

// A stand-in for the radio behind zelk-beacon and zelk-scan, with the radio module's API: openRadio
// resolves with a radio that records every call, advertises by counting events on a timer, and
// scans by yielding the frames it was given.
//
// In-process: `createStubRadio(setup)` gives `{ openRadio, calls }`. For a command run as a child
// process: `node --require <this file> bin/...` with ZELK_STUB_RADIO set to the setup as JSON
// (payloads as hex, and `log`: a file that gets one JSON line per call) puts the stub in place of
// lib/cli/radio-link.js. `{ forbid: true }` instead makes opening the radio, or loading the radio
// module or its binary, fail the run.
const { EventEmitter } = require('node:events');
const fs = require('node:fs');
const path = require('node:path');

const radioLink = path.join(__dirname, '..', '..', '..', 'lib', 'cli', 'radio-link.js');

function radioError(code, message) {
  const error = new Error(message);
  error.code = code;
  return error;
}

// setup: `openError`/`advertiseError`/`scanError`: { code, message } to fail with; `frames`:
// what scan yields; `endScan`: whether scan ends after them (otherwise it waits to be stopped);
// `record(call)`: also told of every call.
function createStubRadio(setup = {}) {
  const calls = [];
  const record = (call) => {
    calls.push(call);
    setup.record?.(call);
  };
  const fail = (what) => radioError(what.code, what.message);

  async function openRadio(options) {
    record({ call: 'openRadio', options });
    if (setup.openError) throw fail(setup.openError);
    let closed = false;
    return {
      dataRates: [0, 1, 2],
      configure(config) {
        record({ call: 'configure', channel: config.channel, payloadLength: config.payloadLength });
      },
      advertise(frames, options) {
        record({
          call: 'advertise',
          options,
          // One frame set, or several sent in turn: each as its payloads in hex.
          sets: (Array.isArray(frames[0]) ? frames : [frames]).map((set) =>
            set.map(({ rfChannel, payload }) => ({ rfChannel, payload: payload.toString('hex') })),
          ),
        });
        const handle = new EventEmitter();
        handle.events = 0;
        const timer = setInterval(() => {
          handle.events += 1;
          if (setup.advertiseError && handle.events === 2) handle.emit('error', fail(setup.advertiseError));
        }, options.interval);
        handle.stop = async () => {
          clearInterval(timer);
          record({ call: 'stop', events: handle.events });
        };
        return handle;
      },
      async *scan(options) {
        record({ call: 'scan', channel: options.channel, signal: options.signal !== undefined });
        for (const frame of setup.frames ?? []) {
          await new Promise(setImmediate);
          if (options.signal?.aborted) return;
          yield { ...frame, payload: Buffer.from(frame.payload, 'hex') };
        }
        if (setup.scanError) throw fail(setup.scanError);
        if (setup.endScan !== false) return;
        await new Promise((resolve) => options.signal.addEventListener('abort', resolve, { once: true }));
      },
      async close() {
        if (!closed) record({ call: 'close' });
        closed = true;
      },
    };
  }
  return { openRadio, calls };
}

// The preloaded form.
if (process.env.ZELK_STUB_RADIO && require.main === undefined) {
  const setup = JSON.parse(process.env.ZELK_STUB_RADIO);
  if (setup.forbid) {
    const dlopen = process.dlopen;
    process.dlopen = function forbiddenRadio(module, filename, ...rest) {
      if (/radio/.test(path.basename(filename))) throw new Error(`loaded ${filename}`);
      return dlopen.call(this, module, filename, ...rest);
    };
    require.cache[radioLink] = {
      id: radioLink,
      filename: radioLink,
      loaded: true,
      exports: {
        openRadio: () => {
          throw new Error('opened the radio');
        },
      },
    };
  } else {
    const log = setup.log ? (call) => fs.appendFileSync(setup.log, `${JSON.stringify(call)}\n`) : undefined;
    const stub = createStubRadio({ ...setup, record: log });
    require.cache[radioLink] = { id: radioLink, filename: radioLink, loaded: true, exports: stub };
  }
}

module.exports = { createStubRadio, radioError };
