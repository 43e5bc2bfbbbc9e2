'use strict';

// One child of radio_faults.test.js, run under the transceiver stand-in. ZELK_RADIO_FAULT_PLAN
// names an operation and the faults to put under it, each as [status, name, nth]; with no faults it
// runs the operation once and reports the Node-API calls it made. Each run reports one JSON line:
// the call site that failed, what the operation gave, and the problems seen (an error without a
// code, a hang, a chip left powered or CE high). The process must then end by itself.
const fs = require('node:fs');
const path = require('node:path');
const { Worker } = require('node:worker_threads');

const root = path.join(__dirname, '..', '..', '..');
const { radioTestPath, mainPath, airPath } = JSON.parse(process.env.ZELK_RADIO_FAULT_BUILDS);
const plan = JSON.parse(process.env.ZELK_RADIO_FAULT_PLAN);
const logFile = process.env.ZELK_EMU_LOG;

const native = require(radioTestPath);
const main = require(mainPath);
const { createRadio } = require(path.join(root, 'lib', 'radio-api.js'));
const { createAir } = require(path.join(root, 'lib', 'air-api.js'));
const { openRadio, handleOf } = createRadio(native, main);
const { faults } = native;
const broken = createRadio({
  ...native,
  advertise: (handle, sets, interval, done) => native.advertise(handle, [[2, Buffer.alloc(40, 1)]], interval, done),
}, main);

const STATUS = { InvalidArg: 1, GenericFailure: 9, PendingException: 10 };
// A run that takes longer than this hangs.
const HANG_MS = 2000;
const OPTIONS = { ce: { line: 22 } };
const frames = createAir(require(airPath)).advertisingFrames({
  address: 'C6:18:AA:C0:FF:EF',
  data: [Buffer.from([0x05, 0x09, 0x7a, 0x65, 0x6c, 0x6b])],
});
// The radios a run opened, closed after it whatever it did.
const radios = [];
async function open(opener) {
  const radio = await opener(OPTIONS);
  radios.push(radio);
  return radio;
}
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// What one step gave: a value's kind, or the error's code. A close that fails is made again
// without the fault, as a caller would.
async function step(outcomes, label, body) {
  try {
    if (label === 'close') {
      try {
        await body();
      } catch (error) {
        faults.disarm();
        await body();
        throw error;
      }
      outcomes.push([label, 'ok']);
      return undefined;
    }
    const value = await body();
    outcomes.push([label, 'ok']);
    return value;
  } catch (error) {
    outcomes.push([label, error instanceof Error && typeof error.code === 'string' ? error.code : { bad: String(error) }]);
    return undefined;
  }
}

// Each operation opens its radio, works it, and closes it whatever failed on the way.
const OPERATIONS = {
  async open(outcomes) {
    const radio = await step(outcomes, 'open', () => open(openRadio));
    if (radio) await step(outcomes, 'close', () => radio.close());
  },
  async members(outcomes) {
    const radio = await open(openRadio);
    const config = new main.RadioConfig();
    config.channel = 76;
    await step(outcomes, 'dataRates', () => radio.dataRates);
    await step(outcomes, 'configure', () => radio.configure(config));
    await step(outcomes, 'readConfig', () => radio.readConfig());
    await step(outcomes, 'status', () => radio.status);
    await step(outcomes, 'fifo', () => radio.fifo);
    await step(outcomes, 'recoveries', () => radio.recoveries);
    await step(outcomes, 'delays', () => native.delays(handleOf(radio)));
    await step(outcomes, 'close', () => radio.close());
    await step(outcomes, 'closed handle', () => radio.status);
    await step(outcomes, 'not a handle', () => native.status({}));
  },
  async send(outcomes) {
    const radio = await open(openRadio);
    // No acknowledgement awaited, so that the send succeeds.
    const config = new main.RadioConfig();
    config.autoAck = 0;
    await step(outcomes, 'configure', () => radio.configure(config));
    await step(outcomes, 'send', () => radio.send(Buffer.from([1, 2, 3, 4]), { rfChannel: 2 }));
    // Refused while advertising; and failed on the device thread, with no acknowledgement heard.
    const advertiser = radio.advertise(frames, { interval: 20 });
    await step(outcomes, 'send while advertising', () => radio.send(Buffer.from([1]), { rfChannel: 2 }));
    await advertiser.stop();
    config.autoAck = 0x3f;
    await step(outcomes, 'configure', () => radio.configure(config));
    await step(outcomes, 'send unheard', () => radio.send(Buffer.from([1, 2]), { rfChannel: 2 }));
    await step(outcomes, 'close', () => radio.close());
    await step(outcomes, 'send when closed', () => radio.send(Buffer.from([1]), { rfChannel: 2 }));
  },
  async advertise(outcomes) {
    const radio = await open(openRadio);
    const advertiser = await step(outcomes, 'advertise', () => radio.advertise(frames, { interval: 20 }));
    if (advertiser) {
      await sleep(25);
      await step(outcomes, 'events', () => advertiser.events);
      // Refused while advertising.
      await step(outcomes, 'advertise again', () => radio.advertise(frames, { interval: 20 }));
      await step(outcomes, 'scan meanwhile', () => radio.scan({ channel: 37 }).next());
      await step(outcomes, 'stop', () => advertiser.stop());
      await step(outcomes, 'delays', () => native.delays(handleOf(radio)));
    }
    await step(outcomes, 'close', () => radio.close());
  },
  // Advertising ended by an error on the device thread: a payload too long for the chip, slipped
  // past the frame checks. It must end as a failure, never as a success.
  async 'advertising error'(outcomes) {
    const radio = await open(broken.openRadio);
    const advertiser = await step(outcomes, 'advertise', () => radio.advertise(frames, { interval: 20 }));
    if (advertiser) {
      await new Promise((resolve) => advertiser.once('end', resolve));
      await step(outcomes, 'stop', () => advertiser.stop());
      if (outcomes.at(-1)[1] === 'ok') outcomes.push(['stop', { bad: 'advertising that failed ended as a success' }]);
    }
    await step(outcomes, 'close', () => radio.close());
  },
  // Advertising that close() ends, and a radio left to the environment's teardown in a worker.
  async 'advertising closed'(outcomes) {
    const radio = await open(openRadio);
    const advertiser = await step(outcomes, 'advertise', () => radio.advertise(frames, { interval: 20 }));
    await sleep(30);
    await step(outcomes, 'close', () => radio.close());
    if (advertiser) await step(outcomes, 'stop', () => advertiser.stop());
  },
  async scan(outcomes) {
    const radio = await open(openRadio);
    await step(outcomes, 'scan', async () => {
      let heard = 0;
      for await (const frame of radio.scan({ channel: 37, signal: AbortSignal.timeout(400) })) {
        if (frame.payload.length > 0) heard += 1;
        if (heard === 3) break;
      }
      return heard;
    });
    await step(outcomes, 'close', () => radio.close());
  },
  async 'scan closed'(outcomes) {
    const radio = await open(openRadio);
    const scan = radio.scan({ channel: 38 });
    const first = step(outcomes, 'next', () => scan.next());
    await sleep(30);
    await step(outcomes, 'close', () => radio.close());
    await first;
    await step(outcomes, 'lost', () => scan.lost);
  },
  // The module loaded, a radio opened and advertising in a worker, which then ends: the cleanup
  // hook closes the radio at the environment's teardown.
  async teardown(outcomes) {
    const source = `
      const { parentPort, workerData } = require('node:worker_threads');
      const { createRadio } = require(workerData.radioApi);
      (async () => {
        const radio = await createRadio(require(workerData.radioTestPath), require(workerData.mainPath))
          .openRadio({ ce: { line: 22 } });
        radio.advertise(workerData.frames, { interval: 20 });
        parentPort.postMessage('advertising');
      })().catch((error) => parentPort.postMessage({ code: error.code, message: error.message }));`;
    const worker = new Worker(source, {
      eval: true,
      workerData: {
        radioApi: path.join(root, 'lib', 'radio-api.js'),
        radioTestPath,
        mainPath,
        frames: frames.map(({ rfChannel, payload }) => ({ rfChannel, payload })),
      },
    });
    const message = await new Promise((resolve, reject) => {
      worker.once('message', resolve);
      worker.once('error', reject);
    });
    outcomes.push(['worker', message === 'advertising' ? 'ok' : typeof message.code === 'string' ? message.code : { bad: message }]);
    await sleep(30);
    await worker.terminate();
  },
};

// The chip's state each time its bus was closed since `from` in the log, and the log's new end.
function closesSince(from) {
  const text = fs.readFileSync(logFile, 'utf8');
  const closes = [];
  let opened = 0;
  for (const line of text.slice(from).split('\n')) {
    if (!line.startsWith('{')) continue;
    const event = JSON.parse(line);
    if (event.event === 'open' && event.path?.startsWith('/dev/spidev') && event.error === undefined) opened += 1;
    if (event.event === 'close' && event.path?.startsWith('/dev/spidev')) closes.push(event);
  }
  return { closes, opened, end: text.length };
}

function report(value) {
  process.stdout.write(`${JSON.stringify(value)}\n`);
}

async function runOnce(operation, fault) {
  const outcomes = [];
  const uncaught = [];
  const onUncaught = (error) => uncaught.push(error);
  process.on('uncaughtException', onUncaught);
  const logStart = fs.statSync(logFile).size;
  faults.trace();
  if (fault) faults.arm(fault[1], fault[2], STATUS[fault[0]], false);
  let timer;
  const hung = await Promise.race([
    operation(outcomes).then(() => false, (error) => {
      outcomes.push(['threw', typeof error?.code === 'string' ? error.code : { bad: String(error) }]);
      return false;
    }),
    new Promise((resolve) => { timer = setTimeout(resolve, HANG_MS, true); }),
  ]);
  clearTimeout(timer);
  const fired = faults.fired() > 0;
  faults.disarm();
  for (const radio of radios.splice(0)) {
    await radio.close().catch((error) => outcomes.push(['close again', { bad: String(error) }]));
  }
  // Let what the device thread handed over last arrive, then look at the chip.
  await sleep(5);
  const calls = faults.traced().split('\n').filter(Boolean);
  process.off('uncaughtException', onUncaught);
  const problems = [];
  if (hung) problems.push('hangs');
  for (const [label, outcome] of outcomes) {
    if (typeof outcome === 'object') problems.push(`${label}: not an Error with a code: ${outcome.bad}`);
  }
  for (const error of uncaught) {
    // A callback run while the injected exception was pending throws it, as any throwing callback.
    if (!(fault?.[0] === 'PendingException' && error?.code === 'INJECTED')) {
      problems.push(`uncaught: ${error?.stack ?? error}`);
    }
  }
  const { closes, opened } = closesSince(logStart);
  if (opened > closes.length) problems.push(`the bus opened ${opened} times and closed ${closes.length}: a radio left open`);
  for (const close of closes) {
    if (close.state !== 'power-down' || close.ce !== 0) {
      problems.push(`the bus was closed with the chip ${close.state}, CE ${close.ce}`);
    }
  }
  let site;
  if (fault && fired) {
    // The nth call of the function in this run's trace is the one that failed.
    const made = calls.filter((call) => call.split(' ')[1] === fault[1]);
    site = made[fault[2] - 1]?.split(' ').slice(0, 2).join(' ');
  }
  return { outcomes, problems, fired, site, calls };
}

(async () => {
  const operation = OPERATIONS[plan.operation];
  if (plan.faults === undefined) {
    const { calls, problems, outcomes } = await runOnce(operation);
    report({ calls: calls.map((call) => call.split(' ')[1]), problems, outcomes });
    return;
  }
  for (const fault of plan.faults) {
    report({ begin: fault });
    const { outcomes, problems, fired, site } = await runOnce(operation, fault);
    report({ fault, fired, site, outcomes, problems });
    if (problems.includes('hangs')) break;
  }
})();
