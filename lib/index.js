'use strict';

// Loads the native addon and hands back its exports object unchanged.
const { loadBinary } = require('./binary');

module.exports = loadBinary('zelk_node', 'zelk_node');
