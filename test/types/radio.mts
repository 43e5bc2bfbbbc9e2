// Type-checked only: zelk_node/radio through its ESM entry, by name and as the default export.
import radio, { openRadio } from 'zelk_node/radio';
import type { Radio, HeardFrame } from 'zelk_node/radio';

const opened: Promise<Radio> = openRadio({ ce: { line: 22, chip: 'pinctrl-bcm2835' } });
const same: typeof openRadio = radio.openRadio;
async function firstHeard(): Promise<HeardFrame | undefined> {
  const scan = (await opened).scan({ signal: AbortSignal.timeout(1000) });
  for await (const heard of scan) return heard;
  return undefined;
}
void same;
void firstHeard;
