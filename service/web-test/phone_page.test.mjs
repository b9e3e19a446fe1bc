// The phone page in Debian's Chromium, against the real service with a test
// presenter: taps and swipes arrive as the right names, the page shows its
// state and deliveries, fits a phone screen, stays readable and accessible
// (axe-core) in every state, keeps its buttons still, survives stalls, lost
// connections and connections that never answer, hands control over, and
// says when it is over.
//   CLICKER_SERVICE=path/to/clicker-service WEB_TEST_MODULES=dir node phone_page.test.mjs
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import {
  TestPresenter, WAIT, axeViolations, contrastProblems, freePort, launchPhone, shortButtons, startRelay,
  startService, swipe, waitForRedisLinks, waitForText,
} from './harness.mjs';

const serviceBinary = process.env.CLICKER_SERVICE;
assert.ok(serviceBinary, 'CLICKER_SERVICE must name the clicker-service binary');

// Should anything hang, end with a failure rather than hold the test run.
setTimeout(() => {
  console.error('phone page test: gave up after 540 s');
  process.exit(1);
}, 540_000).unref();

const GRACE_SECONDS = 3;  // --takeover-grace, short for the test

let service;
let relay;
before(async () => {
  service = await startService(serviceBinary,
    ['--listen', '127.0.0.1:0', '--takeover-grace', `${GRACE_SECONDS}s`]);
  relay = await startRelay(service.port);
});
after(async () => {
  await relay?.close();
  // A clean stop: under the sanitizers, leaks or faults would make it fail.
  assert.equal(await service?.stop(), 0, 'the service ends with status 0');
});

async function newToken(port = service.port) {
  const res = await fetch(`http://127.0.0.1:${port}/token`);
  assert.equal(res.status, 200);
  return (await res.json()).id;
}

const commandButton = (page, name) => page.locator(`button[data-command="${name}"]`);

// Opens the page for `token` and waits until it may send commands.
async function openRemote(page, token, port = relay.port) {
  await page.goto(`http://127.0.0.1:${port}/slide/${token}`);
  await waitForText(page, '#state', '已连接，可以翻页');
  if (await page.locator('#tip').isVisible()) await page.locator('#tip-ok').tap();
}

// Every state the page can be in is checked alike: its colours, axe-core,
// and buttons a thumb can hit. The states checked are noted, so that the
// last test can tell that none was left out.
const statesChecked = new Set();
async function assertReadable(page, state) {
  assert.deepEqual(await contrastProblems(page), [], `contrast in state "${state}"`);
  assert.deepEqual(await axeViolations(page), [], `axe in state "${state}"`);
  assert.deepEqual(await shortButtons(page), [], `buttons under 44 px in state "${state}"`);
  statesChecked.add(state);
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

const commands = [
  ['下一页', 'SlideNext'],
  ['上一页', 'SlidePreviously'],
  ['从头放映', 'PlayFromFirstSlide'],
  ['从当前页放映', 'PlayFromPresentSlide'],
];

test('taps and swipes reach the presenter; 结束放映 takes a second tap', async () => {
  const token = await newToken();
  const phone = await launchPhone();
  const { page, context } = phone;
  let presenter;
  try {
    await page.goto(`http://127.0.0.1:${relay.port}/slide/${token}`);
    await waitForText(page, '#state', '已连接，等待演示电脑');
    assert.equal(await page.getByRole('button', { name: '下一页' }).isDisabled(), true);
    await assertReadable(page, 'waiting for the presenter');

    presenter = await TestPresenter.open(service.port, token);
    await waitForText(page, '#state', '已连接，可以翻页');
    // Once paired, the page says where the keys go.
    await waitForText(page, '#tip', '最前面');
    await assertReadable(page, 'ready, with the hint');
    await page.locator('#tip-ok').tap();
    assert.equal(await page.locator('#tip').isVisible(), false);

    for (const [label, name] of commands) {
      await page.getByRole('button', { name: label, exact: true }).tap();
      assert.equal(await presenter.next(), name, label);
      const shown = await waitForText(page, '#delivery', new RegExp(`^已送到电脑：${label}（往返 \\d+ 毫秒）$`));
      console.log(`delivery shown: ${shown}`);
    }
    await assertReadable(page, 'delivered');

    // 结束放映: a single tap only arms it; anything else disarms it.
    const exit = commandButton(page, 'Exit');
    await exit.tap();
    await waitForText(page, 'button[data-command="Exit"]', '再按一次结束');
    await assertReadable(page, 'exit armed');
    await commandButton(page, 'SlideNext').tap();
    assert.equal(await presenter.next(), 'SlideNext', 'the single tap sent nothing');
    await waitForText(page, 'button[data-command="Exit"]', '结束放映');
    await exit.tap();
    await exit.tap();
    assert.equal(await presenter.next(), 'Exit');

    // A swipe to the left is the next slide, to the right the previous one;
    // a vertical movement is neither, so the tap after it comes next.
    await swipe(page, context, 300, 60, 320);
    assert.equal(await presenter.next(), 'SlideNext');
    await waitForText(page, '#delivery', '已送到电脑');
    await swipe(page, context, 60, 300, 320);
    assert.equal(await presenter.next(), 'SlidePreviously');
    await waitForText(page, '#delivery', '已送到电脑：上一页');
    const cdp = await context.newCDPSession(page);
    await cdp.send('Input.dispatchTouchEvent', { type: 'touchStart', touchPoints: [{ x: 180, y: 200 }] });
    await cdp.send('Input.dispatchTouchEvent', { type: 'touchMove', touchPoints: [{ x: 185, y: 450 }] });
    await cdp.send('Input.dispatchTouchEvent', { type: 'touchEnd', touchPoints: [] });
    await cdp.detach();
    await commandButton(page, 'PlayFromPresentSlide').tap();
    assert.equal(await presenter.next(), 'PlayFromPresentSlide');
    await waitForText(page, '#delivery', '已送到电脑：从当前页放映');

    // The keyboard works too, 结束放映 included.
    await page.getByRole('button', { name: '从头放映' }).focus();
    await page.keyboard.press('Enter');
    assert.equal(await presenter.next(), 'PlayFromFirstSlide');
    await waitForText(page, '#delivery', '已送到电脑：从头放映');
    await exit.focus();
    await page.keyboard.press('Enter');
    await page.keyboard.press('Enter');
    assert.equal(await presenter.next(), 'Exit');

    // The hint comes once per pairing, not at every visit.
    await page.reload();
    await waitForText(page, '#state', '已连接，可以翻页');
    assert.equal(await page.locator('#tip').isVisible(), false);
    assert.deepEqual(phone.problems, []);
  } finally {
    await presenter?.close();
    await phone.close();
  }
});

test('fits 360 x 640, 320 x 568 and landscape without wrapping; the timer in view; feedback by the thumb', async () => {
  const token = await newToken();
  const phone = await launchPhone();
  const { page } = phone;
  const presenter = await TestPresenter.open(service.port, token);
  try {
    await openRemote(page, token, service.port);
    await page.locator('#target').selectOption('90');  // the widest figure: 1:30:00
    const sizes = [{ width: 360, height: 640 }, { width: 320, height: 568 }, { width: 640, height: 360 },
      { width: 844, height: 390 }];
    for (const size of sizes) {
      await page.setViewportSize(size);
      const layout = await page.evaluate(() => ({
        scrollWidth: document.documentElement.scrollWidth,
        scrollHeight: document.documentElement.scrollHeight,
        clipped: Array.from(document.querySelectorAll('#remote button, #remote p'))
          .filter((el) => el.getClientRects().length > 0 && el.scrollWidth > el.clientWidth)
          .map((el) => el.textContent),
        delivery: document.getElementById('delivery').getBoundingClientRect().top,
        timer: (() => {
          const r = document.getElementById('talk-time').getBoundingClientRect();
          return { top: r.top, left: r.left, bottom: r.bottom, right: r.right, height: r.height };
        })(),
        buttons: Array.from(document.querySelectorAll('button[data-command]')).map((b) => {
          const r = b.getBoundingClientRect();
          return { name: b.textContent, top: r.top, left: r.left, bottom: r.bottom, right: r.right,
                   width: r.width, height: r.height };
        }),
      }));
      const where = `${size.width}x${size.height}`;
      assert.ok(layout.scrollWidth <= size.width, `${where}: no horizontal scrolling`);
      assert.ok(layout.scrollHeight <= size.height, `${where}: no vertical scrolling`);
      assert.deepEqual(layout.clipped, [], `${where}: every text fits on its one line`);
      assert.equal(layout.buttons.length, 5);
      for (const b of layout.buttons) {
        assert.ok(b.top >= 0 && b.left >= 0 && b.bottom <= size.height && b.right <= size.width,
          `${where}: ${b.name} on screen`);
        assert.ok(b.height >= 44 && b.width >= 44, `${where}: ${b.name} is ${b.width}x${b.height}`);
      }
      const next = layout.buttons.find((b) => b.name === '下一页');
      const others = layout.buttons.filter((b) => b.name !== '下一页');
      assert.ok(others.every((b) => b.width * b.height < next.width * next.height),
        `${where}: 下一页 is the largest target`);
      assert.ok(layout.delivery > size.height / 2, `${where}: what became of a tap shows in the lower half`);
      const t = layout.timer;
      assert.ok(t.height > 20 && t.top >= 0 && t.left >= 0 && t.bottom <= size.height && t.right <= size.width,
        `${where}: the timer is in view: ${JSON.stringify(t)}`);
      await assertReadable(page, size.width > size.height ? 'landscape' : `portrait ${where}`);
    }
    await waitForText(page, '#talk-time', '1:30:00');
    assert.deepEqual(phone.problems, []);
  } finally {
    await presenter.close();
    await phone.close();
  }
});

test('reconnection counts down, can be asked for, and follows the network coming back', async () => {
  const token = await newToken();
  const phone = await launchPhone();
  const { page, context } = phone;
  const presenter = await TestPresenter.open(service.port, token);
  try {
    // The page's clock stands still once paused: whatever happens after
    // that came from the network or the user, not from the countdown.
    await page.clock.install();
    await openRemote(page, token);
    await page.clock.pauseAt(await page.evaluate(() => Date.now() + 100));

    relay.setDown(true);
    relay.cut();
    let text = await waitForText(page, '#state', /连接已断开，\d+ 秒后重连/);
    await assertReadable(page, 'offline');
    assert.equal(await page.locator('#reconnect').isVisible(), true, '立即重连 is offered');
    // Fail a few times, until the wait is long enough to watch it count.
    const shown = (t) => Number(/(\d+) 秒/.exec(t)[1]);
    while (shown(text) < 3) {
      await page.clock.runFor(1000);
      text = await waitForText(page, '#state', /连接已断开，\d+ 秒后重连/);
    }
    const before = shown(text);
    await page.clock.runFor(2000);
    text = await waitForText(page, '#state', /连接已断开，\d+ 秒后重连/);
    assert.ok(shown(text) < before && shown(text) > 0, `${before} s, then "${text}"`);

    // 立即重连 tries at once (and fails, the network being down still).
    await page.locator('#reconnect').tap();
    await waitForText(page, '#state', /连接已断开，\d+ 秒后重连/);

    // The browser reports the network back: the page connects at once.
    relay.setDown(false);
    await context.setOffline(true);
    await context.setOffline(false);
    await waitForText(page, '#state', '已连接，可以翻页');
    await commandButton(page, 'SlideNext').tap();
    assert.equal(await presenter.next(), 'SlideNext');
    // A dropped connection reads as net::ERR_... or, when the browser had
    // already sent its upgrade request, as closed before the handshake.
    const failedConnection = /net::ERR_|closed before receiving a handshake response/;
    assert.deepEqual(phone.problems.filter((p) => !failedConnection.test(p)), [],
      'no faults but the failed connections');
  } finally {
    relay.setDown(false);
    await presenter.close();
    await phone.close();
  }
});

// A stall: the connection neither works nor closes. Taps made during it are
// refused on the spot; once it is over, at most the one command that was
// already on its way arrives, and the page works as before.
const stalls = [
  { name: 'the relay holds the bytes back', tapFirst: true,
    start: () => relay.setStalled(true), end: () => relay.setStalled(false) },
  { name: 'the browser goes offline', tapFirst: false,
    start: (context) => context.setOffline(true), end: (context) => context.setOffline(false) },
];
for (const stall of stalls) {
  test(`a stall (${stall.name}): noticed, taps refused, at most one late command`, async () => {
    const token = await newToken();
    const phone = await launchPhone();
    const { page, context } = phone;
    const presenter = await TestPresenter.open(service.port, token);
    try {
      await openRemote(page, token);
      await stall.start(context);
      if (stall.tapFirst) await commandButton(page, 'SlideNext').tap();
      await waitForText(page, '#state', '网络卡住了');
      await assertReadable(page, 'stalled');
      for (let i = 0; i < 3; i++) {
        await commandButton(page, 'SlideNext').tap();
        await waitForText(page, '#delivery', '没有发出');
      }
      await assertReadable(page, 'tap refused');
      await stall.end(context);
      await waitForText(page, '#state', '已连接，可以翻页');
      await waitForText(page, '#delivery', /已送到电脑|未确认送达|没有发出/);
      await commandButton(page, 'SlidePreviously').tap();
      const arrived = [];
      for (let m = await presenter.next(); m !== 'SlidePreviously'; m = await presenter.next()) arrived.push(m);
      assert.ok(arrived.length <= 1, `late commands: ${arrived}`);
      assert.ok(arrived.every((m) => m === 'SlideNext'), `late commands: ${arrived}`);
      assert.deepEqual(phone.problems, []);
    } finally {
      relay.setStalled(false);
      await context.setOffline(false);
      await presenter.close();
      await phone.close();
    }
  });
}

// The PC's network stalls while the phone's works: the phone says that the
// PC does not answer (not that its own network is stuck), the command on
// its way is unconfirmed rather than delivered, nothing more is sent, and
// when the PC answers again the page says what it pressed late and is ready.
test('a PC that stops answering: told as such, taps refused, ready again when it answers', async () => {
  const quick = await startService(serviceBinary, ['--listen', '127.0.0.1:0',
    '--presenter-ping-interval', '300ms', '--presenter-answer-timeout', '1s']);
  const token = await newToken(quick.port);
  const phone = await launchPhone();
  const { page } = phone;
  const presenter = await TestPresenter.open(quick.port, token);
  try {
    await openRemote(page, token, quick.port);
    presenter.ws._socket.pause();  // reads nothing, so answers no ping
    await commandButton(page, 'SlideNext').tap();
    await waitForText(page, '#state', '电脑没有响应，请检查电脑的网络');
    await waitForText(page, '#delivery', '电脑没有确认收到：下一页');
    await assertReadable(page, 'PC not answering');
    await commandButton(page, 'SlidePreviously').tap();
    await waitForText(page, '#delivery', '电脑没有响应：上一页没有发出');
    presenter.ws._socket.resume();
    assert.equal(await presenter.next(), 'SlideNext');
    await waitForText(page, '#delivery', '电脑刚刚执行了：下一页（迟到）');
    await waitForText(page, '#state', '已连接，可以翻页');
    await commandButton(page, 'SlidePreviously').tap();
    await waitForText(page, '#delivery', '已送到电脑：上一页');
    assert.equal(await presenter.next(), 'SlidePreviously');  // nothing refused came late
    assert.deepEqual(phone.problems, []);
  } finally {
    await presenter.close();
    await phone.close();
    assert.equal(await quick.stop(), 0);
  }
});

// Another phone opens the address: it is refused, may ask to take over, and
// gets control when the controlling phone allows it or stays away for the
// grace period.
const takeovers = [
  { name: 'allowed', controller: (a) => a.page.locator('#allow').tap(),
    controllerSees: '控制已交给另一台设备', asker: 'remote' },
  { name: 'denied', controller: (a) => a.page.locator('#deny').tap(),
    controllerSees: null, asker: '接管请求被拒绝' },
  { name: 'granted after the grace', controller: (a) => a.close(), controllerSees: null, asker: 'remote' },
];
// One takeover case: the controlling phone's page from `aPort`, the
// asking one's from `bPort`, the presenter on `presenterPort`.
async function checkTakeover(t, presenterPort, aPort, bPort) {
  const token = await newToken(presenterPort);
  const a = await launchPhone();
  const b = await launchPhone();
  const presenter = await TestPresenter.open(presenterPort, token);
  try {
    await openRemote(a.page, token, aPort);
    await b.page.goto(`http://127.0.0.1:${bPort}/slide/${token}`);
    await waitForText(b.page, '#final-title', '另一台手机正在控制此演示');
    await waitForText(b.page, '#final-text', `${GRACE_SECONDS} 秒`);
    assert.equal(await b.page.locator('#remote').isVisible(), false, 'no dimmed remote');
    await assertReadable(b.page, 'refused');

    await b.page.locator('#takeover').tap();
    await waitForText(b.page, '#final-title', '正在请求接管');
    await waitForText(b.page, '#final-wait', /最多还需等待 \d+ 秒/);
    await waitForText(a.page, '#ask', '请求接管');
    await assertReadable(a.page, 'asked to allow a takeover');
    await assertReadable(b.page, 'waiting for a takeover');

    await t.controller(a);
    if (t.asker === 'remote') {
      await waitForText(b.page, '#state', '已连接，可以翻页');
      await commandButton(b.page, 'SlideNext').tap();
      assert.equal(await presenter.next(), 'SlideNext');
    } else {
      await waitForText(b.page, '#final-title', t.asker);
      await assertReadable(b.page, 'takeover denied');
      await commandButton(a.page, 'SlideNext').tap();
      assert.equal(await presenter.next(), 'SlideNext', 'the controlling phone keeps control');
    }
    if (t.controllerSees) {
      await waitForText(a.page, '#final-title', t.controllerSees);
      assert.equal(await a.page.locator('#remote').isVisible(), false);
      await assertReadable(a.page, 'taken over');
    }
    assert.deepEqual(b.problems, []);
  } finally {
    await presenter.close();
    await a.close();
    await b.close();
  }
}

for (const t of takeovers) {
  test(`takeover ${t.name}`, () => checkTakeover(t, service.port, relay.port, relay.port));
}

// The same, with the two phones on two instances that share Redis.
test('takeover across two instances sharing Redis', async () => {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'clicker-page-redis-'));
  const redisPort = await freePort();
  const redis = spawn('redis-server', ['--bind', '127.0.0.1', '--port', String(redisPort),
    '--save', '', '--appendonly', 'no', '--dir', dir], { stdio: 'ignore' });
  const killRedis = () => redis.kill('SIGKILL');
  process.on('exit', killRedis);
  const instances = [];
  try {
    for (let i = 0; i < 2; i++) {
      instances.push(await startService(serviceBinary, ['--listen', '127.0.0.1:0',
        '--redis', `redis://127.0.0.1:${redisPort}`, '--takeover-grace', `${GRACE_SECONDS}s`,
        '--redis-check-interval', '200ms'], { quiet: true }));
    }
    for (const instance of instances) await waitForRedisLinks(instance.port);
    for (const t of takeovers) {
      await checkTakeover(t, instances[0].port, instances[0].port, instances[1].port);
    }
  } finally {
    for (const instance of instances) assert.equal(await instance.stop(), 0);
    redis.kill('SIGTERM');
    process.off('exit', killRedis);
    rmSync(dir, { recursive: true, force: true });
  }
});

// The asking phone changes its mind: its request is withdrawn, the
// controlling phone is no longer asked, and the takeover is not granted
// later, though the controlling phone then stays away past the grace.
test('a takeover request can be cancelled', async () => {
  const token = await newToken();
  const a = await launchPhone();
  const b = await launchPhone();
  const presenter = await TestPresenter.open(service.port, token);
  const slide = `http://127.0.0.1:${relay.port}/slide/${token}`;
  try {
    await openRemote(a.page, token);
    await b.page.goto(slide);
    await b.page.locator('#takeover').tap();
    await waitForText(b.page, '#final-wait', /最多还需等待 \d+ 秒/);
    await waitForText(a.page, '#ask', '请求接管');
    assert.equal(await b.page.locator('#cancel-takeover').isVisible(), true);

    await b.page.locator('#cancel-takeover').tap();
    await waitForText(b.page, '#final-title', '另一台手机正在控制此演示');
    assert.equal(await b.page.locator('#takeover').isVisible(), true, 'it may ask again');
    assert.equal(await b.page.locator('#cancel-takeover').isVisible(), false);
    await a.page.locator('#ask').waitFor({ state: 'hidden', timeout: WAIT });
    await commandButton(a.page, 'SlideNext').tap();
    assert.equal(await presenter.next(), 'SlideNext');

    // The controlling phone goes away for longer than the grace, and comes
    // back to find itself in control still.
    await a.page.goto('about:blank');
    await sleep(GRACE_SECONDS * 1000 + 1500);
    assert.equal(await b.page.locator('#final-title').textContent(), '另一台手机正在控制此演示');
    await openRemote(a.page, token);
    await commandButton(a.page, 'SlidePreviously').tap();
    assert.equal(await presenter.next(), 'SlidePreviously');

    // Asking again works as the first time.
    await b.page.locator('#takeover').tap();
    await waitForText(a.page, '#ask', '请求接管');
    await a.page.locator('#allow').tap();
    await waitForText(b.page, '#state', '已连接，可以翻页');
    assert.deepEqual(b.problems, []);
  } finally {
    await presenter.close();
    await a.close();
    await b.close();
  }
});

// The first-visit tip and the takeover question lie over the page: the
// paging buttons stay where they are, at their size, as they appear.
for (const viewport of [{ width: 360, height: 640 }, { width: 844, height: 390 }]) {
  test(`no layout shift when the tip or the question appears (${viewport.width} x ${viewport.height})`, async () => {
    const token = await newToken();
    const a = await launchPhone(viewport);
    const b = await launchPhone();
    let presenter;
    try {
      await a.page.goto(`http://127.0.0.1:${relay.port}/slide/${token}`);
      await waitForText(a.page, '#state', '已连接，等待演示电脑');
      await a.page.evaluate(() => {
        window.layoutShift = 0;
        new PerformanceObserver((list) => {
          for (const e of list.getEntries()) if (!e.hadRecentInput) window.layoutShift += e.value;
        }).observe({ type: 'layout-shift', buffered: false });
      });
      const boxes = () => a.page.evaluate(() => Array.from(document.querySelectorAll('.pager button'))
        .map((el) => { const r = el.getBoundingClientRect(); return [r.x, r.y, r.width, r.height]; }));
      const before = await boxes();

      presenter = await TestPresenter.open(service.port, token);
      await a.page.locator('#tip').waitFor({ state: 'visible', timeout: WAIT });
      assert.deepEqual(await boxes(), before, 'the tip moved the paging buttons');
      await assertReadable(a.page, 'tip shown');

      await b.page.goto(`http://127.0.0.1:${relay.port}/slide/${token}`);
      await b.page.locator('#takeover').tap();
      await a.page.locator('#ask').waitFor({ state: 'visible', timeout: WAIT });
      assert.deepEqual(await boxes(), before, 'the question moved the paging buttons');
      await assertReadable(a.page, 'question and tip shown');
      await a.page.locator('#deny').tap();
      await a.page.locator('#tip-ok').tap();
      assert.deepEqual(await boxes(), before, 'closing the notes moved the paging buttons');
      // Let a frame pass, so that any shift is reported.
      await a.page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 100))));
      assert.equal(await a.page.evaluate(() => window.layoutShift), 0, 'layout shift');
      assert.deepEqual(a.problems, []);
    } finally {
      await presenter?.close();
      await a.close();
      await b.close();
    }
  });
}

test('ended and refused states replace the remote at once', async () => {
  const token = await newToken();
  const phone = await launchPhone();
  const other = await launchPhone();
  const { page } = phone;
  const presenter = await TestPresenter.open(service.port, token);
  try {
    await openRemote(page, token);
    relay.cut();
    await waitForText(page, '#state', /连接已断开|正在重新连接/);
    await waitForText(page, '#state', '已连接，可以翻页');
    await commandButton(page, 'SlideNext').tap();
    assert.equal(await presenter.next(), 'SlideNext');

    await other.page.goto(`http://127.0.0.1:${service.port}/slide/${token}`);
    await waitForText(other.page, '#final-title', '另一台手机正在控制此演示');
    assert.equal(await other.page.locator('#remote').isVisible(), false);

    // The presenter goes away: the session is over for good.
    await presenter.close();
    await waitForText(page, '#final-title', '演示电脑已断开，本次配对结束');
    await waitForText(page, '#final-text', '重新启动');
    assert.equal(await page.locator('#remote').isVisible(), false);
    await assertReadable(page, 'ended');
    assert.deepEqual(phone.problems, []);
  } finally {
    await presenter.close();
    await other.close();
    await phone.close();
  }
});

test('the page stops reconnecting once the session is gone', async () => {
  const token = await newToken();
  const phone = await launchPhone();
  const { page } = phone;
  const presenter = await TestPresenter.open(service.port, token);
  try {
    await openRemote(page, token);
    relay.setDown(true);
    relay.cut();
    await waitForText(page, '#state', '连接已断开');
    // The session ends while the phone is away; when the network is back,
    // the page finds that out instead of trying for ever.
    await presenter.close();
    relay.setDown(false);
    await page.locator('#reconnect').tap();
    await waitForText(page, '#final-title', '本次配对已结束或已过期');
    assert.equal(await page.locator('#remote').isVisible(), false);
  } finally {
    relay.setDown(false);
    await presenter.close();
    await phone.close();
  }
});

test('a stopping service tells the phone, closes the presenter with 1001, and ends with 0', async () => {
  const own = await startService(serviceBinary, ['--listen', '127.0.0.1:0'], { quiet: true });
  const token = await newToken(own.port);
  const phone = await launchPhone();
  const presenter = await TestPresenter.open(own.port, token);
  try {
    await openRemote(phone.page, token, own.port);
    assert.equal(await own.stop(), 0);
    await waitForText(phone.page, '#final-title', '配对服务已停止');
    assert.equal(await presenter.closed(), 1001);
  } finally {
    await presenter.close();
    await phone.close();
  }
});

test('over plain HTTP the screen is kept on by the looping video, from the first tap', async () => {
  const token = await newToken();
  // A name that is not loopback, so that the page is not a secure context,
  // as on a LAN address.
  const phone = await launchPhone(undefined, { args: ['--host-resolver-rules=MAP clicker.test 127.0.0.1'] });
  const { page } = phone;
  const presenter = await TestPresenter.open(service.port, token);
  try {
    await page.goto(`http://clicker.test:${service.port}/slide/${token}`);
    await waitForText(page, '#state', '已连接，可以翻页');
    assert.equal(await page.evaluate(() => window.isSecureContext), false);
    assert.equal(await page.evaluate(() => document.getElementById('awake').paused), true);
    await commandButton(page, 'SlideNext').tap();
    assert.equal(await presenter.next(), 'SlideNext');
    await page.waitForFunction(() => {
      const v = document.getElementById('awake');
      return document.body.dataset.awake === 'video' && !v.paused && v.loop && v.muted && v.currentTime > 0;
    }, null, { timeout: WAIT });
    assert.deepEqual(phone.problems, []);
  } finally {
    await presenter.close();
    await phone.close();
  }
});

test('the talk timer runs from the start of the show to its end, and counts down to the target', async () => {
  const token = await newToken();
  const phone = await launchPhone(undefined, { options: { timezoneId: 'Asia/Shanghai' } });
  const { page } = phone;
  const presenter = await TestPresenter.open(service.port, token);
  const t0 = new Date('2026-12-15T09:30:00+08:00').getTime();
  try {
    await page.clock.install({ time: t0 });
    await openRemote(page, token);
    await waitForText(page, '#clock', '09:30');
    await waitForText(page, '#talk-time', '用时00:00');
    await page.locator('#target').selectOption('5');
    await waitForText(page, '#talk-time', '剩余05:00');

    await commandButton(page, 'PlayFromFirstSlide').tap();
    assert.equal(await presenter.next(), 'PlayFromFirstSlide');
    await waitForText(page, '#delivery', '已送到电脑：从头放映');
    // The time left, then the time over.
    const phases = [
      { after: 65_000, shown: '剩余03:55', name: '剩余时间', phase: 'normal' },
      { after: 250_000, shown: '剩余00:50', name: '剩余时间', phase: 'near' },
      { after: 310_000, shown: '超时00:10', name: '超出目标的时间', phase: 'over' },
    ];
    // The page's clock jumps ahead and stands still there.
    const started = await page.evaluate((key) => JSON.parse(localStorage.getItem(key)).start,
      'clicker-timer:' + token);
    for (const p of phases) {
      await page.clock.pauseAt(started + p.after);
      await waitForText(page, '#talk-time', p.shown);
      assert.equal(await page.locator('#talk-time').getAttribute('data-phase'), p.phase, p.shown);
      assert.equal(await page.getByRole('timer', { name: p.name }).count(), 1, p.shown);
      await assertReadable(page, `timer ${p.phase}`);
    }
    await waitForText(page, '#clock', '09:35');

    // 结束放映 stops it; the time stays on screen.
    await commandButton(page, 'Exit').tap();
    await commandButton(page, 'Exit').tap();
    assert.equal(await presenter.next(), 'Exit');
    await waitForText(page, '#delivery', '已送到电脑：结束放映');
    const stopped = await page.locator('#talk-time').textContent();
    await page.clock.pauseAt(started + 900_000);
    await waitForText(page, '#clock', '09:45');
    assert.equal(await page.locator('#talk-time').textContent(), stopped);
    // Without a target it is the time the show took.
    await page.locator('#target').selectOption('0');
    await waitForText(page, '#talk-time', /^用时0[56]:\d\d$/);
    assert.deepEqual(phone.problems, []);
  } finally {
    await presenter.close();
    await phone.close();
  }
});

// Held sideways, with a target: the time left is in view, and the phone
// vibrates at 5 minutes left, at 1 minute left and at the end, once each.
test('the timer in landscape: time left, and a vibration at 5 min, 1 min and the end', async () => {
  const token = await newToken();
  const phone = await launchPhone({ width: 844, height: 390 });
  const { page } = phone;
  const presenter = await TestPresenter.open(service.port, token);
  try {
    await page.addInitScript(() => {
      window.vibrations = [];
      Object.defineProperty(Navigator.prototype, 'vibrate', {
        configurable: true,
        value(pattern) { window.vibrations.push(pattern); return true; },
      });
    });
    await page.clock.install({ time: new Date('2026-12-15T14:00:00+08:00').getTime() });
    await openRemote(page, token);
    await page.locator('#target').selectOption('10');
    await commandButton(page, 'PlayFromPresentSlide').tap();
    assert.equal(await presenter.next(), 'PlayFromPresentSlide');
    await waitForText(page, '#delivery', '已送到电脑：从当前页放映');
    assert.deepEqual(await page.evaluate(() => window.vibrations.splice(0)), [25], 'the tap');
    const started = await page.evaluate((key) => JSON.parse(localStorage.getItem(key)).start,
      'clicker-timer:' + token);

    const five = [200];
    const one = [200, 100, 200];
    const end = [500, 150, 500, 150, 500];
    const steps = [
      { after: 60_000, shown: '剩余09:00', vibrations: [] },
      { after: 299_000, shown: '剩余05:01', vibrations: [] },
      { after: 300_000, shown: '剩余05:00', vibrations: [five] },
      { after: 330_000, shown: '剩余04:30', vibrations: [five] },
      { after: 540_000, shown: '剩余01:00', vibrations: [five, one] },
      { after: 599_000, shown: '剩余00:01', vibrations: [five, one] },
      { after: 600_000, shown: '超时00:00', vibrations: [five, one, end] },
      { after: 720_000, shown: '超时02:00', vibrations: [five, one, end] },
    ];
    for (const step of steps) {
      await page.clock.pauseAt(started + step.after);
      await waitForText(page, '#talk-time', step.shown);
      assert.equal(await page.locator('#talk-time').isVisible(), true);
      assert.deepEqual(await page.evaluate(() => window.vibrations), step.vibrations, step.shown);
    }
    await assertReadable(page, 'landscape, over the target');
    assert.deepEqual(phone.problems, []);
  } finally {
    await presenter.close();
    await phone.close();
  }
});

// A network that lost the way back: connections are accepted and never
// answered. The page gives its WebSocket up after a few seconds and tries
// again, rather than wait on the operating system, and pairs again as soon
// as the network answers.
test('a connection that never answers is given up and tried again', async () => {
  const token = await newToken();
  const phone = await launchPhone();
  const { page } = phone;
  const presenter = await TestPresenter.open(service.port, token);
  try {
    await openRemote(page, token);
    relay.setHanging(true);
    relay.cut();
    const wsAttempts = () => relay.hung.filter((h) => h.request.startsWith('GET ') && h.request.includes('/ws '));
    const deadline = Date.now() + WAIT;
    while (!(wsAttempts().length >= 2 && wsAttempts()[0].closed)) {
      assert.ok(Date.now() < deadline,
        `the page did not give up its WebSocket and try again: ${JSON.stringify(relay.hung)}`);
      await sleep(50);
    }
    // The check of the session gives up alike.
    while (!relay.hung.some((h) => h.request.startsWith('HEAD ') && h.closed)) {
      assert.ok(Date.now() < deadline, `the session check did not give up: ${JSON.stringify(relay.hung)}`);
      await sleep(50);
    }
    await assertReadable(page, 'offline');
    relay.setHanging(false);
    const back = Date.now();
    await waitForText(page, '#state', '已连接，可以翻页');
    console.log(`paired again ${Date.now() - back} ms after the network answered again`);
    await commandButton(page, 'SlideNext').tap();
    assert.equal(await presenter.next(), 'SlideNext');
    const givenUp = /closed before the connection is established|net::ERR_/;
    assert.deepEqual(phone.problems.filter((p) => !givenUp.test(p)), []);
  } finally {
    relay.setHanging(false);
    relay.hung.length = 0;
    await presenter.close();
    await phone.close();
  }
});

test('the front page says what the service is; an unknown token gets a page that says so', async () => {
  const phone = await launchPhone();
  try {
    const front = await phone.page.goto(`http://127.0.0.1:${service.port}/`);
    assert.equal(front.status(), 200);
    assert.match(front.headers()['content-security-policy'], /default-src 'none'/);
    await waitForText(phone.page, 'h1', 'clicker 配对服务');
    await waitForText(phone.page, 'main', '扫描');
    await assertReadable(phone.page, 'front page');

    const res = await phone.page.goto(`http://127.0.0.1:${service.port}/slide/AAAAAAAAAAAAAAAAAAAAAA`);
    assert.equal(res.status(), 404);
    await waitForText(phone.page, 'h1', '配对链接无效或已过期');
    await assertReadable(phone.page, 'unknown token');
    // Chromium reports the 404 of that very page on the console; nothing else
    // may go wrong.
    assert.deepEqual(phone.problems.filter((p) => !/status of 404/.test(p)), []);
  } finally {
    await phone.close();
  }
});

// The states that the tests above must have checked with assertReadable.
test('every state of the page was checked', () => {
  const states = [
    'waiting for the presenter', 'ready, with the hint', 'tip shown', 'question and tip shown', 'delivered',
    'exit armed', 'offline', 'stalled', 'tap refused', 'PC not answering', 'refused', 'asked to allow a takeover',
    'waiting for a takeover', 'takeover denied', 'taken over', 'ended', 'timer normal', 'timer near',
    'timer over', 'landscape', 'landscape, over the target', 'portrait 360x640', 'portrait 320x568',
    'front page', 'unknown token',
  ];
  assert.deepEqual(states.filter((s) => !statesChecked.has(s)), []);
});
