// The phone page in Debian's Chromium, against the real service with a test
// presenter: taps and swipes arrive as the right names, the page shows its
// state and deliveries, fits a phone screen, and comes back after its
// connection is cut.
//   CLICKER_SERVICE=path/to/clicker-service WEB_TEST_MODULES=dir node phone_page.test.mjs
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import {
  TestPresenter, launchPhone, startRelay, startService, swipe, waitForText,
} from './harness.mjs';

const serviceBinary = process.env.CLICKER_SERVICE;
assert.ok(serviceBinary, 'CLICKER_SERVICE must name the clicker-service binary');

// Should anything hang, end with a failure rather than hold the test run.
setTimeout(() => {
  console.error('phone page test: gave up after 180 s');
  process.exit(1);
}, 180_000).unref();

let service;
let relay;
before(async () => {
  service = await startService(serviceBinary, ['--listen', '127.0.0.1:0']);
  relay = await startRelay(service.port);
});
after(async () => {
  await relay?.close();
  // A clean stop: under the sanitizers, leaks or faults would make it fail.
  assert.equal(await service?.stop(), 0, 'the service ends with status 0');
});

async function newToken() {
  const res = await fetch(`http://127.0.0.1:${service.port}/token`);
  assert.equal(res.status, 200);
  return (await res.json()).id;
}

const commands = [
  ['下一页', 'SlideNext'],
  ['上一页', 'SlidePreviously'],
  ['从头放映', 'PlayFromFirstSlide'],
  ['从当前页放映', 'PlayFromPresentSlide'],
  ['结束放映', 'Exit'],
];

test('taps and swipes reach the presenter; state and deliveries are shown', async () => {
  const token = await newToken();
  const phone = await launchPhone();
  const { page, context } = phone;
  let presenter;
  try {
    await page.goto(`http://127.0.0.1:${relay.port}/slide/${token}`);
    await waitForText(page, '#state', '已连接，等待演示电脑');
    assert.equal(await page.getByRole('button', { name: '下一页' }).isDisabled(), true);

    presenter = await TestPresenter.open(service.port, token);
    await waitForText(page, '#state', '已连接，可以翻页');

    for (const [label, name] of commands) {
      await page.getByRole('button', { name: label, exact: true }).tap();
      assert.equal(await presenter.next(), name, label);
      const shown = await waitForText(page, '#delivery', new RegExp(`^已送达：${label}（往返 \\d+ 毫秒）$`));
      console.log(`delivery shown: ${shown}`);
    }

    // A swipe to the left is the next slide, to the right the previous one;
    // a vertical movement is neither, so the tap after it comes next.
    await swipe(page, context, 300, 60, 320);
    assert.equal(await presenter.next(), 'SlideNext');
    await swipe(page, context, 60, 300, 320);
    assert.equal(await presenter.next(), 'SlidePreviously');
    const cdp = await context.newCDPSession(page);
    await cdp.send('Input.dispatchTouchEvent', { type: 'touchStart', touchPoints: [{ x: 180, y: 150 }] });
    await cdp.send('Input.dispatchTouchEvent', { type: 'touchMove', touchPoints: [{ x: 185, y: 450 }] });
    await cdp.send('Input.dispatchTouchEvent', { type: 'touchEnd', touchPoints: [] });
    await cdp.detach();
    await page.getByRole('button', { name: '结束放映' }).tap();
    assert.equal(await presenter.next(), 'Exit');

    // The keyboard works too.
    await page.getByRole('button', { name: '从头放映' }).focus();
    await page.keyboard.press('Enter');
    assert.equal(await presenter.next(), 'PlayFromFirstSlide');

    assert.deepEqual(phone.problems, []);
  } finally {
    await presenter?.close();
    await phone.close();
  }
});

test('fits a 360 x 640 screen and landscape, with thumb-sized buttons', async () => {
  const token = await newToken();
  const phone = await launchPhone();
  const { page } = phone;
  try {
    await page.goto(`http://127.0.0.1:${service.port}/slide/${token}`);
    await waitForText(page, '#state', '已连接');
    for (const size of [{ width: 360, height: 640 }, { width: 640, height: 360 }]) {
      await page.setViewportSize(size);
      const layout = await page.evaluate(() => ({
        scrollWidth: document.documentElement.scrollWidth,
        scrollHeight: document.documentElement.scrollHeight,
        buttons: Array.from(document.querySelectorAll('button')).map((b) => {
          const r = b.getBoundingClientRect();
          return { name: b.textContent, top: r.top, left: r.left, bottom: r.bottom, right: r.right,
                   width: r.width, height: r.height };
        }),
      }));
      const where = `${size.width}x${size.height}`;
      assert.ok(layout.scrollWidth <= size.width, `${where}: no horizontal scrolling`);
      assert.ok(layout.scrollHeight <= size.height, `${where}: no vertical scrolling`);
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
    }
    assert.deepEqual(phone.problems, []);
  } finally {
    await phone.close();
  }
});

test('the page reconnects after its connection is cut, and keeps its claim', async () => {
  const token = await newToken();
  const phone = await launchPhone();
  const other = await launchPhone();
  const { page } = phone;
  const presenter = await TestPresenter.open(service.port, token);
  try {
    await page.goto(`http://127.0.0.1:${relay.port}/slide/${token}`);
    await waitForText(page, '#state', '已连接，可以翻页');

    relay.cut();
    await waitForText(page, '#state', /连接已断开|正在重新连接/);
    await waitForText(page, '#state', '已连接，可以翻页');
    await page.getByRole('button', { name: '下一页' }).tap();
    assert.equal(await presenter.next(), 'SlideNext');

    // Another phone that opens the same address is turned away.
    await other.page.goto(`http://127.0.0.1:${service.port}/slide/${token}`);
    await waitForText(other.page, '#state', '另一台手机正在控制此演示');
    assert.equal(await other.page.getByRole('button', { name: '下一页' }).isDisabled(), true);

    // The presenter goes away: the session is over for good.
    await presenter.close();
    await waitForText(page, '#state', '演示电脑已断开，本次配对结束');
    assert.equal(await page.getByRole('button', { name: '下一页' }).isDisabled(), true);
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
    await page.goto(`http://127.0.0.1:${relay.port}/slide/${token}`);
    await waitForText(page, '#state', '已连接，可以翻页');
    relay.setDown(true);
    relay.cut();
    await waitForText(page, '#state', '连接已断开');
    // The session ends while the phone is away; when the network is back,
    // the page finds that out instead of trying for ever.
    await presenter.close();
    relay.setDown(false);
    await waitForText(page, '#state', '本次配对已结束或已过期');
    assert.equal(await page.getByRole('button', { name: '下一页' }).isDisabled(), true);
  } finally {
    relay.setDown(false);
    await presenter.close();
    await phone.close();
  }
});

test('an unknown token gets a page that says so', async () => {
  const phone = await launchPhone();
  try {
    const res = await phone.page.goto(`http://127.0.0.1:${service.port}/slide/AAAAAAAAAAAAAAAAAAAAAA`);
    assert.equal(res.status(), 404);
    await waitForText(phone.page, 'h1', '配对链接无效或已过期');
  } finally {
    await phone.close();
  }
});
