// What the browser tests share: the service as a child process, a test
// presenter, a TCP relay that can cut connections, and Chromium.
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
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
    this.closeCode = null;  // the code of the service's close frame, once it came
    ws.on('message', (data, isBinary) => {
      this.messages.push(isBinary ? data : data.toString());
      this.wake();
    });
    ws.on('close', (code) => {
      this.closeCode = code;
      this.wake();
    });
    ws.on('error', () => {});
  }

  // Resolves to the close code once the connection has ended.
  async closed() {
    const deadline = Date.now() + WAIT;
    while (this.closeCode === null) {
      if (Date.now() > deadline) throw new Error('presenter: the connection did not end');
      await new Promise((r) => {
        this.waiters.push(r);
        setTimeout(r, 200);
      });
    }
    return this.closeCode;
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
// is gone. While `stalled`, the bytes of open connections are held back in
// both directions, as by a network that stalls, and go on when it ends.
// While `hanging`, new connections are accepted and never answered, as by a
// network that lost the way back; each is listed in `hung` with the first
// line of its request and whether the browser has given it up (`closed`).
export function startRelay(port) {
  const sockets = new Set();
  const hung = [];
  let down = false;
  let stalled = false;
  let hanging = false;
  let held = [];  // [socket, bytes] held back during a stall, in order
  const forward = (to, bytes) => {
    if (stalled) held.push([to, bytes]);
    else if (!to.destroyed) to.write(bytes);
  };
  const server = net.createServer((client) => {
    if (down) {
      client.destroy();
      return;
    }
    if (hanging) {
      const entry = { request: '', closed: false };
      hung.push(entry);
      sockets.add(client);
      client.on('error', () => {});
      client.on('data', (bytes) => { if (!entry.request) entry.request = bytes.toString().split('\r\n')[0]; });
      client.on('close', () => { entry.closed = true; sockets.delete(client); });
      return;
    }
    const upstream = net.connect(port, '127.0.0.1');
    for (const s of [client, upstream]) {
      sockets.add(s);
      s.on('close', () => sockets.delete(s));
      s.on('error', () => {});
    }
    client.on('data', (bytes) => forward(upstream, bytes));
    upstream.on('data', (bytes) => forward(client, bytes));
    client.on('end', () => upstream.end());
    upstream.on('end', () => client.end());
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => {
      resolve({
        port: server.address().port,
        cut: () => { for (const s of sockets) s.destroy(); },
        setDown: (value) => { down = value; },
        setHanging: (value) => { hanging = value; },
        hung,
        setStalled: (value) => {
          stalled = value;
          if (stalled) return;
          for (const [to, bytes] of held.splice(0)) if (!to.destroyed) to.write(bytes);
        },
        close: () => new Promise((r) => { for (const s of sockets) s.destroy(); server.close(r); }),
      });
    });
  });
}

// Debian's Chromium with a fresh profile, headless, kept off the network:
// a phone-sized touch screen unless told otherwise.
// `args` are more Chromium switches, `options` more context options.
export async function launchPhone(viewport = { width: 360, height: 640 }, { args = [], options = {} } = {}) {
  const profile = mkdtempSync(path.join(os.tmpdir(), 'clicker-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: [
      '--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--no-first-run', '--disable-quic',
      ...args,
    ],
    ...options,
    viewport,
    hasTouch: true,
    isMobile: true,
    deviceScaleFactor: 2,
  });
  const page = context.pages()[0] || await context.newPage();
  axeSessions.set(page, await context.newCDPSession(page));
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
// or a RegExp), and returns it. Polls from here rather than from the page,
// whose timers a test may have stopped (page.clock).
export async function waitForText(page, selector, test) {
  const deadline = Date.now() + WAIT;
  for (;;) {
    const text = await page.evaluate((sel) => document.querySelector(sel)?.textContent ?? '', selector);
    if (typeof test === 'string' ? text.includes(test) : test.test(text)) return text;
    if (Date.now() > deadline) throw new Error(`${selector} shows "${text}", not ${test}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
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

// The colour pairs on screen that miss WCAG AA, from the computed styles:
// text under 4.5:1 against what lies behind it, and controls whose edge
// (their background or their border) stands under 3:1 against what lies
// around them. An empty list when all is well.
export function contrastProblems(page) {
  return page.evaluate(() => {
    const rgba = (text) => {
      const m = /rgba?\(([^)]*)\)/.exec(text);
      if (!m) return null;
      const [r, g, b, a = 1] = m[1].split(/[\s,/]+/).filter(Boolean).map(Number);
      return { r, g, b, a };
    };
    const luminance = ({ r, g, b }) => {
      const f = (v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; };
      return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b);
    };
    const ratio = (x, y) => {
      const [hi, lo] = [luminance(x), luminance(y)].sort((p, q) => q - p);
      return (hi + 0.05) / (lo + 0.05);
    };
    const backdrop = (el) => {
      for (let e = el; e; e = e.parentElement) {
        const c = rgba(getComputedStyle(e).backgroundColor);
        if (c && c.a > 0) return c;
      }
      return { r: 255, g: 255, b: 255, a: 1 };
    };
    const visible = (el) => el.getClientRects().length > 0 &&
        getComputedStyle(el).visibility !== 'hidden' && getComputedStyle(el).opacity !== '0';
    const problems = [];
    for (const el of document.querySelectorAll('body *')) {
      if (!visible(el) || el.id === 'awake') continue;
      const style = getComputedStyle(el);
      const name = `${el.tagName.toLowerCase()}${el.id ? '#' + el.id : ''} "${el.textContent.trim().slice(0, 20)}"`;
      const hasText = Array.from(el.childNodes).some((n) => n.nodeType === 3 && n.textContent.trim());
      if (hasText || el.tagName === 'SELECT') {
        const r = ratio(rgba(style.color), backdrop(el));
        if (r < 4.5) problems.push(`${name}: text ${r.toFixed(2)}:1`);
      }
      if (el.tagName === 'BUTTON' || el.tagName === 'SELECT') {
        const around = backdrop(el.parentElement);
        const own = rgba(style.backgroundColor);
        const border = rgba(style.borderTopColor);
        const edges = [own && own.a > 0 ? ratio(own, around) : 0,
          border && border.a > 0 && parseFloat(style.borderTopWidth) >= 1 && style.borderTopStyle !== 'none'
            ? ratio(border, around) : 0];
        const r = Math.max(...edges);
        if (r < 3) problems.push(`${name}: edge ${r.toFixed(2)}:1`);
      }
    }
    return problems;
  });
}

// The accessibility faults that axe-core finds in the page as it is now,
// each as "rule (impact): the elements", or an empty list. axe runs in a
// world of its own beside the page's scripts (it sees the same document):
// there the page's Content-Security-Policy does not bind it, and its timers
// run while a test holds the page's clock still (page.clock). It goes
// through the DevTools session that launchPhone opened with the page: one
// opened or closed later would have Chromium apply the emulated network
// again, which cuts a WebSocket open through a context.setOffline(true).
const axeSource = readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');
const axeSessions = new WeakMap();  // page: its DevTools session
export async function axeViolations(page) {
  const cdp = axeSessions.get(page);
  const { frameTree } = await cdp.send('Page.getFrameTree');
  const { executionContextId: contextId } = await cdp.send('Page.createIsolatedWorld',
    { frameId: frameTree.frame.id, worldName: 'clicker-axe' });
  const run = async (expression) => {
    const { result, exceptionDetails } = await cdp.send('Runtime.evaluate',
      { expression, contextId, awaitPromise: true, returnByValue: true });
    if (exceptionDetails) throw new Error('axe: ' + JSON.stringify(exceptionDetails).slice(0, 500));
    return result.value;
  };
  await run(axeSource);
  return run(`axe.run(document, { resultTypes: ['violations'] }).then((r) => r.violations.map((v) =>
    v.id + ' (' + v.impact + '): ' + v.nodes.map((n) => n.target.join(' ')).join(', ')))`);
}

// The visible buttons lower than `min` CSS pixels, as "text: height".
export function shortButtons(page, min = 44) {
  return page.evaluate((least) => Array.from(document.querySelectorAll('button'))
    .filter((b) => b.getClientRects().length > 0)
    .map((b) => [b.textContent.trim(), b.getBoundingClientRect().height])
    .filter(([, height]) => height < least)
    .map(([text, height]) => `${text}: ${height}`), min);
}

// A port that nothing listens on now (in a network namespace of the test's
// own, or on loopback, nothing else is expected to take it before it is
// used).
export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// An instance over Redis answers 503 until both of its Redis links are up.
export async function waitForRedisLinks(port) {
  const deadline = Date.now() + WAIT;
  for (;;) {
    const metrics = await fetch(`http://127.0.0.1:${port}/metrics`).then((r) => r.text(), () => '');
    if (metrics.includes('clicker_redis_up{link="commands"} 1') &&
        metrics.includes('clicker_redis_up{link="bus"} 1')) return;
    if (Date.now() > deadline) throw new Error(`instance on ${port}: Redis links not up\n${metrics}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}
