// What the browser tests share: the service as a child process, a test
// presenter, a TCP relay that can cut connections, and Chromium.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

// The packages that install.mjs put into $WEB_TEST_MODULES.
const modules = process.env.WEB_TEST_MODULES;
if (!modules) throw new Error('WEB_TEST_MODULES must name the folder install.mjs installed into');
const require = createRequire(path.join(modules, 'package.json'));
export const { chromium } = require('playwright-core');
export const WebSocket = require('ws');

export const WAIT = 10_000;  // the bound on every wait; never a speed assertion

// Runs `command` with `args` and waits for the service's "listening" log
// line; resolves to { port, process, stop(), log }. Its log is echoed to
// standard error unless `quiet`. It is killed should this process end first.
export function startService(command, args, { quiet = false } = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(command, args, { stdio: ['ignore', 'ignore', 'pipe'] });
    const killOnExit = () => child.kill('SIGKILL');
    process.on('exit', killOnExit);
    child.on('exit', () => process.off('exit', killOnExit));
    let log = '';
    const timer = setTimeout(() => reject(new Error('service did not start:\n' + log)), WAIT);
    child.on('error', reject);
    child.on('exit', (code) => reject(new Error(`service exited with ${code}:\n${log}`)));
    child.stderr.on('data', (chunk) => {
      log += chunk;
      if (!quiet) process.stderr.write(chunk);
      const m = /listening address=\S+ port=(\d+)/.exec(log);
      if (m) {
        clearTimeout(timer);
        resolve({
          port: Number(m[1]),
          process: child,
          log: () => log,
          // Resolves to the exit status (null when killed by a signal).
          stop: () => new Promise((done) => {
            if (child.exitCode !== null || child.signalCode !== null) return done(child.exitCode);
            child.removeAllListeners('exit');
            child.on('exit', (code) => done(code));
            child.kill('SIGTERM');
          }),
        });
      }
    });
  });
}

// A presenter like the client: connects to /ws with the token and collects
// the messages that arrive.
export class TestPresenter {
  static open(port, token) {
    return new Promise((resolve, reject) => {
      const ws = new WebSocket(`ws://127.0.0.1:${port}/ws`, {
        headers: { Authorization: 'Bearer ' + token },
      });
      ws.once('open', () => resolve(new TestPresenter(ws)));
      ws.once('error', reject);
    });
  }

  constructor(ws) {
    this.ws = ws;
    this.messages = [];
    this.waiters = [];
    ws.on('message', (data, isBinary) => {
      this.messages.push(isBinary ? data : data.toString());
      this.wake();
    });
  }

  wake() {
    for (const w of this.waiters.splice(0)) w();
  }

  // The next message not yet taken.
  async next() {
    const deadline = Date.now() + WAIT;
    while (this.messages.length === 0) {
      if (Date.now() > deadline) throw new Error('presenter: no message came');
      await new Promise((r) => {
        this.waiters.push(r);
        setTimeout(r, 200);
      });
    }
    return this.messages.shift();
  }

  close() {
    return new Promise((resolve) => {
      if (this.ws.readyState === WebSocket.CLOSED) return resolve();
      this.ws.once('close', resolve);
      this.ws.close();
    });
  }
}

// A TCP relay on 127.0.0.1 in front of `port`, so that a test can cut the
// browser's connections as a lost network would, while the service lives on.
// While `down`, new connections are dropped at once, as by a network that
// is gone.
export function startRelay(port) {
  const sockets = new Set();
  let down = false;
  const server = net.createServer((client) => {
    if (down) {
      client.destroy();
      return;
    }
    const upstream = net.connect(port, '127.0.0.1');
    for (const s of [client, upstream]) {
      sockets.add(s);
      s.on('close', () => sockets.delete(s));
      s.on('error', () => {});
    }
    client.pipe(upstream);
    upstream.pipe(client);
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => {
      resolve({
        port: server.address().port,
        cut: () => { for (const s of sockets) s.destroy(); },
        setDown: (value) => { down = value; },
        close: () => new Promise((r) => { for (const s of sockets) s.destroy(); server.close(r); }),
      });
    });
  });
}

// Debian's Chromium with a fresh profile, headless, kept off the network:
// a phone-sized touch screen unless told otherwise.
export async function launchPhone(viewport = { width: 360, height: 640 }) {
  const profile = mkdtempSync(path.join(os.tmpdir(), 'clicker-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: [
      '--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--no-first-run', '--disable-quic',
    ],
    viewport,
    hasTouch: true,
    isMobile: true,
    deviceScaleFactor: 2,
  });
  const page = context.pages()[0] || await context.newPage();
  const problems = [];
  page.on('pageerror', (e) => problems.push('page error: ' + e.message));
  page.on('console', (m) => {
    if (m.type() === 'error') problems.push('console: ' + m.text());
  });
  return {
    context,
    page,
    problems,
    close: async () => {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

// Waits until the text of `selector` satisfies `test` (a string to contain
// or a RegExp), and returns it.
export async function waitForText(page, selector, test) {
  const handle = await page.waitForFunction(([sel, source, flags, plain]) => {
    const text = document.querySelector(sel)?.textContent ?? '';
    const ok = plain !== null ? text.includes(plain) : new RegExp(source, flags).test(text);
    return ok ? text : false;
  }, [selector, test.source ?? '', test.flags ?? '', typeof test === 'string' ? test : null],
  { timeout: WAIT, polling: 50 });
  return handle.jsonValue();
}

// A horizontal swipe by touch across the middle of the screen, through the
// browser's real input pipeline.
export async function swipe(page, context, fromX, toX, y) {
  const cdp = await context.newCDPSession(page);
  const steps = 8;
  await cdp.send('Input.dispatchTouchEvent', { type: 'touchStart', touchPoints: [{ x: fromX, y }] });
  for (let i = 1; i <= steps; i++) {
    const x = fromX + ((toX - fromX) * i) / steps;
    await cdp.send('Input.dispatchTouchEvent', { type: 'touchMove', touchPoints: [{ x, y }] });
  }
  await cdp.send('Input.dispatchTouchEvent', { type: 'touchEnd', touchPoints: [] });
  await cdp.detach();
}
