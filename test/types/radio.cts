// Type-checked only: zelk_node/radio through its CommonJS entry.
import radio = require('zelk_node/radio');
import zelk = require('zelk_node');

async function beacon(frames: radio.RadioFrame[]): Promise<number> {
  const opened: radio.Radio = await radio.openRadio({ spi: '/dev/spidev0.0', speedHz: 8_000_000, ce: { line: 22 } });
  opened.configure(zelk.bleConfig());
  const config: zelk.RadioConfig = opened.readConfig();
  const rates: zelk.DataRate[] = opened.dataRates;
  await opened.send(frames[0].payload, { rfChannel: 2 });
  const advertiser = opened.advertise([frames, frames], { interval: 100 });
  advertiser.on('error', (error: Error) => console.error(error.message));
  await advertiser.stop();
  for await (const heard of opened.scan({ channel: 38 })) {
    const time: number = heard.time;
    if (time > 0) break;
  }
  await opened.close();
  return advertiser.events + config.channel + rates.length;
}
void beacon;
