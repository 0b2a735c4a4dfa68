// A stand-in for a browser maker's push service, on loopback TLS, for the notification tests.
//
//   node tests/peers/push-service.mjs <folder>
//
// It makes a certificate authority and a certificate for the push service's own name in
// <folder> (with the openssl program), makes one subscriber per path below (its P-256 key
// pair and authentication secret, as a browser would) and prints one JSON line:
//   {"port", "host", "ca", "subscriptions": {"ok": {"endpoint", "keys": {"p256dh","auth"}}, ...}}
// The paths answer: ok 201, ok2 201, gone 410, busy 503 (then 201 from the second request on),
// bad 400.
//
// Every request then prints one JSON line {"path", "status", "message" (the decrypted JSON),
// "urgency", "topic", "subject", "problems"}: "problems" lists what broke the protocol, each
// checked independently of the sender's code: the body decrypted with http_ece, the VAPID
// token verified with jose (ES256, audience the service's origin, 12 hours of life), and the
// wire form held against what web-push makes for the same message. The service ends when its
// standard input closes.
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import https from 'node:https';
import path from 'node:path';
import readline from 'node:readline';

import ece from 'http_ece';
import * as jose from 'jose';
import webpush from 'web-push';

const folder = process.argv[2];
const host = 'updates.push.services.mozilla.com';
fs.mkdirSync(folder, { recursive: true });

function openssl(...args) {
  execFileSync('openssl', args, { stdio: ['ignore', 'ignore', 'pipe'] });
}
const file = (name) => path.join(folder, name);
openssl('req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes',
        '-keyout', file('ca.key'), '-out', file('ca.pem'), '-days', '2', '-subj', '/CN=Test push CA');
openssl('req', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes',
        '-keyout', file('service.key'), '-out', file('service.csr'), '-subj', `/CN=${host}`);
fs.writeFileSync(file('service.ext'), `subjectAltName=DNS:${host}\n`);
openssl('x509', '-req', '-in', file('service.csr'), '-CA', file('ca.pem'), '-CAkey', file('ca.key'),
        '-CAcreateserial', '-out', file('service.pem'), '-days', '2', '-extfile', file('service.ext'));

const statuses = { ok: 201, ok2: 201, gone: 410, busy: 503, bad: 400 };
const subscribers = {};
for (const name of Object.keys(statuses)) {
  const ecdh = crypto.createECDH('prime256v1');
  ecdh.generateKeys();
  subscribers[name] = { ecdh, auth: crypto.randomBytes(16), seen: 0 };
}

// What web-push makes for a message, with keys of its own: the form ours must share.
const reference = webpush.generateVAPIDKeys();

async function check(name, req, body) {
  const problems = [];
  const h = req.headers;
  const want = { 'content-encoding': 'aes128gcm', 'content-type': 'application/octet-stream',
                 ttl: '86400' };
  for (const [k, v] of Object.entries(want))
    if (h[k] !== v) problems.push(`header ${k} is ${JSON.stringify(h[k])}`);
  if (!['high', 'normal'].includes(h.urgency)) problems.push(`urgency ${h.urgency}`);
  if (!/^[A-Za-z0-9_-]{32}$/.test(h.topic ?? '')) problems.push(`topic ${h.topic}`);

  let subject = null;
  const vapid = /^vapid t=([A-Za-z0-9_.-]+), k=([A-Za-z0-9_-]{87})$/.exec(h.authorization ?? '');
  if (!vapid) {
    problems.push(`authorization ${h.authorization}`);
  } else {
    const point = Buffer.from(vapid[2], 'base64url');
    const key = await jose.importJWK({ kty: 'EC', crv: 'P-256',
                                       x: point.subarray(1, 33).toString('base64url'),
                                       y: point.subarray(33, 65).toString('base64url') }, 'ES256');
    const audience = `https://${host}:${server.address().port}`;
    try {
      const { payload, protectedHeader } = await jose.jwtVerify(vapid[1], key,
          { algorithms: ['ES256'], audience });
      subject = payload.sub;
      const life = payload.exp - Math.floor(Date.now() / 1000);
      if (life < 43200 - 120 || life > 43200 + 5) problems.push(`token life ${life}`);
      if (JSON.stringify(protectedHeader) !== '{"typ":"JWT","alg":"ES256"}')
        problems.push(`token header ${JSON.stringify(protectedHeader)}`);
      // web-push's token for the same audience and subject has the same header and claims.
      const theirs = webpush.getVapidHeaders(audience, subject, reference.publicKey,
                                             reference.privateKey, 'aes128gcm', payload.exp);
      const [th, tc] = /^vapid t=([^,]+),/.exec(theirs.Authorization)[1].split('.');
      if (Buffer.from(th, 'base64url').toString() !==
          Buffer.from(vapid[1].split('.')[0], 'base64url').toString())
        problems.push('token header differs from web-push');
      const claims = (t) => Object.keys(JSON.parse(Buffer.from(t, 'base64url').toString())).sort();
      if (claims(tc).join() !== claims(vapid[1].split('.')[1]).join())
        problems.push('token claims differ from web-push');
    } catch (e) {
      problems.push(`token: ${e.code ?? e.message}`);
    }
  }

  let message = null;
  const s = subscribers[name];
  try {
    const plain = ece.decrypt(body, { version: 'aes128gcm', privateKey: s.ecdh, authSecret: s.auth });
    message = JSON.parse(plain.toString('utf8'));
    // One record of the same size as web-push's own body for the same plaintext.
    const theirs = webpush.encrypt(s.ecdh.getPublicKey('base64url'), s.auth.toString('base64url'),
                                   plain, 'aes128gcm');
    if (theirs.cipherText.length !== body.length)
      problems.push(`body of ${body.length} bytes, web-push's ${theirs.cipherText.length}`);
    if (body.readUInt32BE(16) !== 4096 || body[20] !== 65) problems.push('record header');
  } catch (e) {
    problems.push(`body: ${e.message}`);
  }
  return { message, subject, problems };
}

const server = https.createServer(
  { key: fs.readFileSync(file('service.key')), cert: fs.readFileSync(file('service.pem')) },
  (req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', async () => {
      const name = (req.url.split('/')[2] ?? '').split('?')[0];
      const s = subscribers[name];
      let status = s ? statuses[name] : 404;
      if (s && name === 'busy' && s.seen++ > 0) status = 201;
      const result = s ? await check(name, req, Buffer.concat(chunks))
                       : { message: null, subject: null, problems: ['unknown path'] };
      res.writeHead(status).end();
      process.stdout.write(JSON.stringify({ path: name, status, message: result.message,
                                            urgency: req.headers.urgency ?? null,
                                            topic: req.headers.topic ?? null,
                                            subject: result.subject,
                                            problems: result.problems }) + '\n');
    });
  });

server.listen(0, '127.0.0.1', () => {
  const port = server.address().port;
  const subscriptions = {};
  for (const [name, s] of Object.entries(subscribers))
    subscriptions[name] = { endpoint: `https://${host}:${port}/wpush/${name}`,
                            keys: { p256dh: s.ecdh.getPublicKey('base64url'),
                                    auth: s.auth.toString('base64url') } };
  process.stdout.write(JSON.stringify({ port, host, ca: file('ca.pem'), subscriptions }) + '\n');
});

readline.createInterface({ input: process.stdin }).on('close', () => process.exit(0));
