'use strict';

// The other end: the beacon's frames (see air-beacon.js) as a receiving radio hands them over,
// through decodeFrame, printed as a scanner shows them, and written to a pcap file for Wireshark.
//   node examples/scanner.js [file.pcap]      (default: zelk-beacon.pcap in the temporary folder)
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { advertisingFrames, decodeFrame, toPcap } = require('zelk_node/air');
const { beaconOptions } = require('./air-beacon');

const hex = (bytes) => Buffer.from(bytes).toString('hex').toUpperCase().match(/../g)?.join(' ') ?? '';

const frames = advertisingFrames(beaconOptions());
// A receiver also picks up damaged frames: one bit flipped in the data of the last one.
const damaged = Buffer.from(frames[2].payload);
damaged[12] ^= 0x10;
const received = [...frames.map(({ channel, payload }) => ({ channel, payload })), { channel: 39, payload: damaged }];

const decodes = [];
for (const { channel, payload } of received) {
  const frame = decodeFrame(payload, channel);
  if (!frame.ok) {
    console.log(`channel ${channel}: lost (${frame.reason})`);
    continue;
  }
  decodes.push(frame);
  console.log(`channel ${channel}: ${frame.pduType} from ${frame.address} (${frame.addressType})`);
  console.log(`  name ${JSON.stringify(frame.name)}, flags 0x${frame.flags.toString(16).padStart(2, '0')}, temperature ${frame.temperature} °C`);
  for (const { type, data } of frame.structures) {
    console.log(`  AD type 0x${type.toString(16).padStart(2, '0')}: ${hex(data)}`);
  }
}

// Under the temporary folder unless a path is given, so that a run leaves nothing in a clone.
const file = path.resolve(process.argv[2] ?? path.join(os.tmpdir(), 'zelk-beacon.pcap'));
fs.writeFileSync(file, toPcap(decodes));
console.log(`\nwrote ${decodes.length} frames to ${file} (open it in Wireshark)`);
