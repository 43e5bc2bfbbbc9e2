'use strict';

// The beacon that both examples send: a name and a temperature, for the radio of bleConfig().
// Shared by beacon.js (which prints its frames) and scanner.js (which decodes them).
const { bleConfig, TemperatureService } = require('zelk_node');

const address = 'C6:18:AA:C0:FF:EF'; // a random static address (the two top bits set)

function beaconOptions() {
  const temperature = new TemperatureService();
  temperature.data = 21.5;
  const name = Buffer.from([0x05, 0x09, ...Buffer.from('zelk')]); // Complete Local Name
  return { address, data: [name, temperature], radio: bleConfig() };
}

module.exports = { address, beaconOptions };
