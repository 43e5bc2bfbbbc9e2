'use strict';

// `zelk_node/air`: advertising frames for an MSB-first packet radio, and decoding of what it
// received, over the air module's binary, which loads like the main one.
const { loadBinary } = require('./binary');
const { createAir } = require('./air-api');

module.exports = createAir(loadBinary('zelk_node_air', 'zelk_node/air'));
