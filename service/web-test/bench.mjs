// Figures, not a test: how long a command takes through the service on
// loopback, and how much memory the service uses for many sessions.
//   WEB_TEST_MODULES=dir node bench.mjs path/to/clicker-service [commands]
import http from 'node:http';
import { readFileSync } from 'node:fs';

import { WebSocket, startService } from './harness.mjs';

const binary = process.argv[2];
const count = Number(process.argv[3] || 500);

// /token from 127.0.0.K, so that many sessions do not meet the per-address limit.
function token(port, k = 1) {
  return new Promise((resolve, reject) => {
    http.get({ host: '127.0.0.1', port, path: '/token', localAddress: `127.0.0.${k}` }, (res) => {
      let body = '';
      res.on('data', (d) => { body += d; });
      res.on('end', () => (res.statusCode === 200 ? resolve(JSON.parse(body).id)
                                                   : reject(new Error(`/token: ${res.statusCode}`))));
    }).on('error', reject);
  });
}

const opened = (ws) => new Promise((resolve, reject) => { ws.once('open', resolve); ws.once('error', reject); });
const message = (ws) => new Promise((resolve) => ws.once('message', (d) => resolve(d.toString())));

async function pair(port, k) {
  const id = await token(port, k);
  const presenter = new WebSocket(`ws://127.0.0.1:${port}/ws`, { headers: { Authorization: 'Bearer ' + id } });
  await opened(presenter);
  const phone = new WebSocket(`ws://127.0.0.1:${port}/slide/${id}/ws`, { origin: `http://127.0.0.1:${port}` });
  await opened(phone);
  const welcome = message(phone);
  phone.send(JSON.stringify({ type: 'hello' }));
  await welcome;
  return { presenter, phone };
}

function rssKiB(pid) {
  const m = /VmRSS:\s+(\d+) kB/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'));
  return Number(m[1]);
}

const percentile = (sorted, p) => sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * p))];
const ms = (ns) => (Number(ns) / 1e6).toFixed(3);

const service = await startService(binary, ['--listen', '127.0.0.1:0'], { quiet: true });
const { port } = service;
const pid = service.process.pid;
console.log(`service RSS at start: ${rssKiB(pid)} KiB`);

const { presenter, phone } = await pair(port, 1);
const relay = [];
const roundTrip = [];
for (let i = 0; i < count; i++) {
  const arrived = message(presenter);
  const acked = message(phone);
  const t0 = process.hrtime.bigint();
  phone.send(JSON.stringify({ type: 'command', id: i, name: i % 2 ? 'SlideNext' : 'SlidePreviously' }));
  await arrived;
  relay.push(process.hrtime.bigint() - t0);
  await acked;
  roundTrip.push(process.hrtime.bigint() - t0);
  await new Promise((r) => setTimeout(r, 55));  // stay under 20 a second
}
for (const [name, values] of [['phone -> presenter', relay], ['phone -> ack', roundTrip]]) {
  const s = values.slice().sort((a, b) => (a < b ? -1 : 1));
  console.log(`${name} over ${count} commands: p50 ${ms(percentile(s, 0.5))} ms, ` +
    `p99 ${ms(percentile(s, 0.99))} ms, max ${ms(s[s.length - 1])} ms`);
}

const pairs = [];
for (let i = 0; i < 200; i++) pairs.push(await pair(port, 2 + Math.floor(i / 50)));
for (let i = 0; i < 798; i++) await token(port, 10 + Math.floor(i / 50));
console.log(`service RSS with 201 paired sessions (presenter and phone each) and 798 waiting (999 sessions, the cap is 1000): ${rssKiB(pid)} KiB`);

for (const p of [...pairs, { presenter, phone }]) {
  p.phone.terminate();
  p.presenter.terminate();
}
await service.stop();
