#!/usr/bin/env node
'use strict';

require('../lib/cli/scan').main();
