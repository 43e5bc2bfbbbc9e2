'use strict';

// The commands' one way to the transceiver. The radio module is required only here, and only when
// a command opens the radio, so that `--dry-run` and `--help` never load its native binary; tests
// put a stub radio in this module's place.
function openRadio(options) {
  return require('../radio').openRadio(options);
}

module.exports = { openRadio };
