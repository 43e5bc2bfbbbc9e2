'use strict';

// `zelk_node/radio`: the transceiver over Linux spidev and a GPIO line, through the radio module's
// binary, which loads like the other two.
const { loadBinary } = require('./binary');
const { createRadio } = require('./radio-api');

const { openRadio } = createRadio(loadBinary('zelk_node_radio', 'zelk_node/radio'), require('./index.js'));

module.exports = { openRadio };
