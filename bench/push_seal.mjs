// The comparison of the client benchmark's notification figure: npm web-push seals (aes128gcm)
// and signs (VAPID) one notification for the subscriber keys given, `count` times after a warm
// up; prints the mean microseconds per notification.
//
//   node bench/push_seal.mjs <p256dh> <auth> <payload bytes> <count>
import { createRequire } from 'node:module';

const require = createRequire(new URL('../tests/peers/package.json', import.meta.url));
const webpush = require('web-push');

const [p256dh, auth, size, count] = process.argv.slice(2);
const vapid = webpush.generateVAPIDKeys();
const subscription = { endpoint: 'https://fcm.googleapis.com/fcm/send/bench', keys: { p256dh, auth } };
const payload = 'x'.repeat(Number(size));
const options = {
  vapidDetails: {
    subject: 'mailto:notifications@reduzuv.example',
    publicKey: vapid.publicKey,
    privateKey: vapid.privateKey,
  },
  contentEncoding: 'aes128gcm',
};
for (let i = 0; i < 50; ++i) webpush.generateRequestDetails(subscription, payload, options);
const n = Number(count);
const start = process.hrtime.bigint();
for (let i = 0; i < n; ++i) webpush.generateRequestDetails(subscription, payload, options);
const elapsed = process.hrtime.bigint() - start;
console.log((Number(elapsed) / n / 1000).toFixed(2));
