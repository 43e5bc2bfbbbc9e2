// Type-checked only (never run): zelk_node/air through its ESM entry, and misuse that must not
// compile.
import air, {
  advertisingFrames,
  decodeFrame,
  randomStaticAddress,
  toPcap,
  type AirError,
  type DecodedFrame,
} from 'zelk_node/air';
import { bleConfig, BatteryService, UrlService } from 'zelk_node';

const battery = new BatteryService();
const url = new UrlService();
const frames = advertisingFrames({
  address: randomStaticAddress(),
  data: [battery, url, Buffer.from([0x02, 0x0a, 0x00])],
  radio: bleConfig(),
  flags: null,
  pduType: 'ADV_SCAN_IND',
});
const payload: Buffer = frames[0].payload;
const rf: number = frames[0].rfChannel;
advertisingFrames({ address: Buffer.alloc(6), addressType: 'public', data: battery, name: 'Zelk ✓' });
decodeFrame(new DataView(payload.buffer), 37);
toPcap([{ channel: 37, payload: new Uint8Array(32) }]);

const result = decodeFrame(payload, frames[0].channel);
if (result.ok) {
  const decoded: DecodedFrame = result;
  const address: string = decoded.address;
  const level: number | null = decoded.battery;
  const company: number | undefined = decoded.manufacturerData?.companyId;
  toPcap([decoded, frames[0]]);
} else {
  const reason: 'length' | 'crc' | 'pduType' | 'structures' = result.reason;
}
const pcap: Buffer = toPcap(frames);
const same: typeof decodeFrame = air.decodeFrame;
try {
  advertisingFrames({ address: 'C6:18:AA:C0:FF:EF' });
} catch (error) {
  const code: 'InvalidArg' | 'AdvDataTooLong' = (error as AirError).code;
}

// @ts-expect-error the address is required
advertisingFrames({});
// @ts-expect-error a name is a string
advertisingFrames({ address: 'C6:18:AA:C0:FF:EF', name: 7 });
// @ts-expect-error there is no interval option
advertisingFrames({ address: 'C6:18:AA:C0:FF:EF', interval: 100 });
// @ts-expect-error SCAN_RSP is not sent
advertisingFrames({ address: 'C6:18:AA:C0:FF:EF', pduType: 'SCAN_RSP' });
// @ts-expect-error a decode needs a channel
decodeFrame(payload);
// @ts-expect-error the reason exists only on a lost frame
decodeFrame(payload, 37).reason;
