// The whole product on one machine: the pairing service, the real clicker
// built for http://127.0.0.1:8080, an X server with a recording window, and
// the phone page in Chromium. A tap on 下一页 must reach the window as a
// press of the Right key, and clicker's screen must show the entry. Then the
// same through HAProxy in front of three instances that share their sessions
// through Redis.
//
// Runs in a private network namespace (and mount namespace), so that port
// 8080 is free whatever else runs here; it re-executes itself there with
// unshare, which needs root.
//   CLICKER_SERVICE=... CLICKER_CLIENT=... WEB_TEST_MODULES=... node e2e.test.mjs
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

if (!process.env.CLICKER_E2E_PRIVATE) {
  const run = spawnSync('unshare', ['--net', '--mount', '--', process.execPath,
    fileURLToPath(import.meta.url)], {
    stdio: 'inherit',
    env: { ...process.env, CLICKER_E2E_PRIVATE: '1' },
  });
  if (run.error) {
    console.error(`unshare: ${run.error.message} (the test needs root)`);
    process.exit(1);
  }
  process.exit(run.status ?? 1);
}

const { default: assert } = await import('node:assert/strict');
const { after, before, test } = await import('node:test');
const { WAIT, freePort, launchPhone, startService, waitForRedisLinks, waitForText } =
    await import('./harness.mjs');

setTimeout(() => {
  console.error('end-to-end test: gave up after 280 s');
  process.exit(1);
}, 280_000).unref();

// The namespace starts with its loopback down. The keyboard of clicker must
// be the X one, bound to the test's X server: should this machine offer
// /dev/uinput, it is hidden in this mount namespace.
execFileSync('ip', ['link', 'set', 'lo', 'up']);
if (existsSync('/dev/uinput')) execFileSync('mount', ['--bind', '/dev/null', '/dev/uinput']);

// A child process whose output is collected; waitFor resolves once the
// collected text, from offset `from` on, matches `pattern`.
function run(command, args, options = {}) {
  const child = spawn(command, args, { stdio: ['ignore', 'pipe', 'pipe'], ...options });
  const proc = { child, out: '', err: '', exited: null };
  const waiters = new Set();
  const wake = () => { for (const w of waiters) w(); };
  child.stdout?.on('data', (d) => { proc.out += d; wake(); });
  child.stderr?.on('data', (d) => { proc.err += d; wake(); });
  child.on('exit', (code, signal) => { proc.exited = { code, signal }; wake(); });
  proc.waitFor = (stream, pattern, what, from = 0) => new Promise((resolve, reject) => {
    const check = () => {
      const m = pattern.exec(proc[stream].slice(from));
      if (m) {
        waiters.delete(check);
        clearTimeout(timer);
        resolve(m);
      } else if (proc.exited) {
        waiters.delete(check);
        clearTimeout(timer);
        reject(new Error(`${what}: ${command} ended first\n${proc.err}`));
      }
    };
    const timer = setTimeout(() => {
      waiters.delete(check);
      reject(new Error(`${what}: not seen in time\n${stream}: ${proc[stream]}`));
    }, WAIT);
    waiters.add(check);
    check();
  });
  proc.exit = () => new Promise((resolve) => {
    if (proc.exited) return resolve(proc.exited);
    child.on('exit', () => resolve(proc.exited));
  });
  proc.stop = () => {
    if (!proc.exited) child.kill('SIGTERM');
    return proc.exit();
  };
  return proc;
}

let xvfb;
let display;
let recorder;
before(async () => {
  // Xvfb picks a free display and writes its number to descriptor 3 once it
  // accepts clients.
  xvfb = spawn('Xvfb', ['-displayfd', '3', '-nolisten', 'tcp', '-screen', '0', '640x480x24'],
    { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
  display = await new Promise((resolve, reject) => {
    let text = '';
    const timer = setTimeout(() => reject(new Error('Xvfb did not start')), WAIT);
    xvfb.stdio[3].on('data', (d) => {
      text += d;
      if (text.includes('\n')) {
        clearTimeout(timer);
        resolve(':' + text.trim());
      }
    });
  });
  // The recording window covers the screen: with no window manager the
  // keyboard focus follows the pointer, so every key lands in it. stdbuf
  // makes xev write each event as it comes.
  recorder = run('stdbuf', ['-oL', 'xev', '-display', display, '-geometry', '640x480+0+0',
    '-event', 'keyboard']);
  await recorder.waitFor('out', /Outer window is/, 'recording window');
});
after(async () => {
  await recorder?.stop();
  xvfb?.kill('SIGTERM');
});

// Starts clicker against the address it is built for, pairs the phone page
// with it and taps 下一页: the key must reach the recording window once, and
// clicker's screen and the phone must show it. Resolves to the phone and
// clicker, still running, for the caller to end.
async function tapNextThroughTheProduct(presenterSeen) {
  const keysBefore = recorder.out.length;
  const clicker = run(process.env.CLICKER_CLIENT, [], {
    env: { ...process.env, DISPLAY: display },
  });
  let phone;
  try {
    const [, slideURL] = await clicker.waitFor('out', /扫码网址: (http:\/\/127\.0\.0\.1:8080\/slide\/[A-Za-z0-9_-]{22})/, 'pairing address');
    await presenterSeen();

    phone = await launchPhone();
    await phone.page.goto(slideURL);
    await waitForText(phone.page, '#state', '已连接，可以翻页');
    // Once paired, the page first says where the keys go.
    await waitForText(phone.page, '#tip', '最前面');
    await phone.page.locator('#tip-ok').tap();
    await phone.page.getByRole('button', { name: '下一页' }).tap();

    // xev writes each event as three lines; the third names the key.
    const keyEvent = (kind) => new RegExp(`${kind} event,[^\\n]*\\n[^\\n]*\\n[^\\n]*keysym 0xff53, Right\\)`);
    await recorder.waitFor('out', keyEvent('KeyPress'), 'Right key press', keysBefore);
    await recorder.waitFor('out', keyEvent('KeyRelease'), 'Right key release', keysBefore);
    await clicker.waitFor('out', /\[\d\d:\d\d:\d\d\] SlideNext\n/, 'log entry on the screen');
    const shown = await waitForText(phone.page, '#delivery', /^已送到电脑：下一页（往返 \d+ 毫秒）$/);
    console.log(`phone shows: ${shown}`);

    const presses = recorder.out.slice(keysBefore).match(/KeyPress event/g);
    assert.equal(presses.length, 1, 'one key press, no other');
    assert.equal(phone.problems.length, 0, phone.problems.join('\n'));
    return { clicker, phone };
  } catch (e) {
    await phone?.close();
    await clicker.stop();
    throw e;
  }
}

test('a tap on 下一页 presses Right in the focused window and shows on clicker\'s screen', async () => {
  const service = await startService(process.env.CLICKER_SERVICE, ['--listen', '127.0.0.1:8080']);
  let clicker;
  let phone;
  try {
    ({ clicker, phone } = await tapNextThroughTheProduct(() => waitForLog(service, /presenter_connected/)));
    // The service going away ends clicker's run, with status 0.
    assert.equal(await service.stop(), 0, 'the service ends with status 0');
    const end = await clicker.exit();
    assert.deepEqual(end, { code: 0, signal: null });
  } finally {
    await phone?.close();
    await clicker?.stop();
    await service.stop();
  }
});

// Packets dropped by nftables in this namespace, as a network that stalls
// drops them: those of the PC's channel (its client's port), or all the
// phone's (every connection to the service but the client's).
function cut(clientPort, side) {
  const rules = side === 'pc'
    ? [`tcp sport ${clientPort} drop`, `tcp dport ${clientPort} drop`]
    : [`tcp dport 8080 tcp sport != ${clientPort} drop`, `tcp sport 8080 tcp dport != ${clientPort} drop`];
  const nft = (...args) => execFileSync('nft', args);
  nft('add', 'table', 'inet', 'cut');
  nft('add', 'chain', 'inet', 'cut', 'input', '{ type filter hook input priority 0 ; }');
  for (const rule of rules) nft('add', 'rule', 'inet', 'cut', 'input', ...rule.split(' '));
  return () => nft('delete', 'table', 'inet', 'cut');
}

// The local port of clicker's channel to the service.
function clientPort(clicker) {
  const lines = execFileSync('ss', ['-tnpH', 'state', 'established', '( dport = :8080 )']).toString();
  const line = lines.split('\n').find((l) => l.includes(`pid=${clicker.child.pid},`));
  assert.ok(line, `clicker's connection not found in\n${lines}`);
  return Number(/127\.0\.0\.1:(\d+)\s+127\.0\.0\.1:8080/.exec(line)[1]);
}

const rightPresses = (since) =>
  (recorder.out.slice(since).match(/KeyPress event,[^\n]*\n[^\n]*\n[^\n]*keysym 0xff53, Right\)/g) || []).length;

// Runs `during` on the product paired on one service (as the first test
// leaves it), then ends it all, with `cuts` undone whatever happened.
async function withPairedProduct(during) {
  const service = await startService(process.env.CLICKER_SERVICE, ['--listen', '127.0.0.1:8080']);
  let clicker;
  let phone;
  const cuts = [];
  try {
    ({ clicker, phone } = await tapNextThroughTheProduct(() => waitForLog(service, /presenter_connected/)));
    const since = recorder.out.length;
    await during({ page: phone.page, since, cut: (side) => {
      const restore = cut(clientPort(clicker), side);
      cuts.push(restore);
      return () => cuts.splice(cuts.indexOf(restore), 1)[0]();
    } });
    assert.equal(phone.problems.length, 0, phone.problems.join('\n'));
  } finally {
    for (const restore of cuts) restore();
    await phone?.close();
    await clicker?.stop();
    await service.stop();
  }
}

// The PC's network stalls while the phone taps: none of those taps is shown
// delivered, the phone says that the PC does not answer, and once the
// network is back the one command written before the stall was known is
// pressed (shown as pressed late), and no other.
test('the PC\'s network stalls: no tap confirmed, at most one pressed late', () =>
  withPairedProduct(async ({ page, since, cut }) => {
    const restore = cut('pc');
    await page.getByRole('button', { name: '下一页' }).tap();
    await waitForText(page, '#delivery', '电脑没有确认收到：下一页');
    await waitForText(page, '#state', '电脑没有响应，请检查电脑的网络');
    for (let i = 0; i < 4; i++) {
      await page.getByRole('button', { name: '下一页' }).tap();
      await waitForText(page, '#delivery', '没有发出');
    }
    restore();
    await waitForText(page, '#delivery', '电脑刚刚执行了：下一页（迟到）');
    await waitForText(page, '#state', '已连接，可以翻页');
    await page.getByRole('button', { name: '上一页' }).tap();
    await waitForText(page, '#delivery', /^已送到电脑：上一页/);
    assert.equal(rightPresses(since), 1, 'one late press of Right, no other');
  }));

// The phone's network is cut: its taps are refused on the spot, never sent
// later, and once the network is back it pairs again within seconds of its
// own (its attempts give up rather than wait on the system's retries).
test('the phone\'s network is cut: taps refused, paired again soon after, no late press', () =>
  withPairedProduct(async ({ page, since, cut }) => {
    const restore = cut('phone');
    await waitForText(page, '#state', '网络卡住了');
    await page.getByRole('button', { name: '下一页' }).tap();
    await waitForText(page, '#delivery', '没有发出');
    // Long enough that the page drops its connection and tries again.
    await new Promise((r) => setTimeout(r, 12_000));
    restore();
    const back = Date.now();
    await waitForText(page, '#state', '已连接，可以翻页');
    console.log(`phone paired again ${Date.now() - back} ms after the network came back`);
    await page.getByRole('button', { name: '上一页' }).tap();
    await waitForText(page, '#delivery', /^已送到电脑：上一页/);
    assert.equal(rightPresses(since), 0, 'no Right pressed: the refused tap was never sent');
  }));

test('through HAProxy, round robin over three instances sharing Redis', async () => {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'clicker-e2e-'));
  const redisPort = await freePort();
  const redis = run('redis-server', ['--bind', '127.0.0.1', '--port', String(redisPort),
    '--save', '', '--appendonly', 'no', '--dir', dir]);
  const instances = [];
  let haproxy;
  let clicker;
  let phone;
  try {
    await redis.waitFor('out', /Ready to accept connections/, 'redis-server');
    for (let i = 0; i < 3; i++) {
      instances.push(await startService(process.env.CLICKER_SERVICE,
        ['--listen', '127.0.0.1:0', '--redis', `redis://127.0.0.1:${redisPort}`]));
    }
    // An instance answers 503 until both of its Redis links are up.
    for (const instance of instances) await waitForRedisLinks(instance.port);

    // Round robin, no stickiness: each request goes to the next instance.
    const config = path.join(dir, 'haproxy.cfg');
    writeFileSync(config, [
      'defaults',
      '  mode http',
      '  timeout connect 5s',
      '  timeout client 60s',
      '  timeout server 60s',
      '  timeout tunnel 1h',
      'frontend clicker',
      '  bind 127.0.0.1:8080',
      '  default_backend instances',
      'backend instances',
      '  balance roundrobin',
      ...instances.map((instance, i) => `  server i${i} 127.0.0.1:${instance.port}`),
      '',
    ].join('\n'));
    haproxy = run('haproxy', ['-db', '-f', config]);
    await waitForPort(8080);

    const logs = () => instances.map((instance) => instance.log());
    const which = (pattern) => logs().findIndex((log) => pattern.test(log));
    ({ clicker, phone } = await tapNextThroughTheProduct(async () => {
      const deadline = Date.now() + WAIT;
      while (which(/presenter_connected/) < 0) {
        if (Date.now() > deadline) throw new Error('no instance saw the presenter');
        await new Promise((r) => setTimeout(r, 50));
      }
    }));
    const tokenFrom = which(/session_opened/);
    const presenterOn = which(/presenter_connected/);
    const phoneOn = which(/phone_(connected|claimed)/);
    console.log(`token from instance ${tokenFrom}, presenter on ${presenterOn}, phone on ${phoneOn}`);
    assert.notEqual(tokenFrom, presenterOn, 'the token and the presenter reached different instances');

    // The presenter's instance stopping ends clicker's run, with status 0.
    assert.equal(await instances[presenterOn].stop(), 0);
    assert.deepEqual(await clicker.exit(), { code: 0, signal: null });
  } finally {
    await phone?.close();
    await clicker?.stop();
    await haproxy?.stop();
    for (const instance of instances) await instance.stop();
    await redis.stop();
    rmSync(dir, { recursive: true, force: true });
  }
});

async function waitForPort(port) {
  const deadline = Date.now() + WAIT;
  for (;;) {
    const open = await new Promise((resolve) => {
      const socket = net.connect(port, '127.0.0.1', () => { socket.destroy(); resolve(true); });
      socket.once('error', () => resolve(false));
    });
    if (open) return;
    if (Date.now() > deadline) throw new Error(`nothing listens on port ${port}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

async function waitForLog(service, pattern) {
  const deadline = Date.now() + WAIT;
  while (!pattern.test(service.log())) {
    if (Date.now() > deadline) throw new Error(`service log: ${pattern} not seen`);
    await new Promise((r) => setTimeout(r, 50));
  }
}
