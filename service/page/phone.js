// The phone page: sends the presentation commands over this session's
// WebSocket and shows what became of them. The service's side of the
// protocol is described in service/hub.h.
'use strict';

(() => {
  const token = location.pathname.split('/')[2] || '';
  const socketURL = (location.protocol === 'https:' ? 'wss://' : 'ws://') + location.host +
      '/slide/' + token + '/ws';
  const claimKey = 'clicker-claim:' + token;

  const labels = {
    SlidePreviously: '上一页',
    SlideNext: '下一页',
    PlayFromFirstSlide: '从头放映',
    PlayFromPresentSlide: '从当前页放映',
    Exit: '结束放映',
  };
  const rejectionTexts = {
    'unknown-command': '服务不认识这个命令',
    'rate-limited': '操作太快，请稍候',
    'no-presenter': '演示电脑未连接',
    'undelivered': '未能送到演示电脑',
  };

  const stateEl = document.getElementById('state');
  const deliveryEl = document.getElementById('delivery');
  // The names come from the service (/static/commands.js); a button for a
  // name it does not relay stays off.
  const buttons = Array.from(document.querySelectorAll('button[data-command]'))
      .filter((b) => clickerCommands.includes(b.dataset.command));

  let socket = null;       // the current WebSocket, or null between attempts
  let admitted = false;    // the service accepted this phone (welcome received)
  let presenter = false;   // the presenting PC is connected
  let finished = false;    // the session is over or belongs to another phone
  let attempt = 0;         // failed connection attempts in a row
  let retryTimer = 0;
  let nextId = 1;
  const pending = new Map();  // command id -> {name, sentAt}
  let memoryClaim = null;     // the claim, should localStorage be unavailable

  function setState(text, kind) {
    stateEl.textContent = text;
    document.body.dataset.state = kind;
  }

  function showDelivery(text, kind) {
    deliveryEl.textContent = text;
    deliveryEl.dataset.kind = kind;
  }

  function updateControls() {
    const ready = socket !== null && admitted && presenter && !finished;
    for (const b of buttons) b.disabled = !ready;
    if (finished || socket === null || !admitted) return;
    setState(presenter ? '已连接，可以翻页' : '已连接，等待演示电脑', presenter ? 'ready' : 'waiting');
  }

  function loadClaim() {
    try { return localStorage.getItem(claimKey); } catch { return null; }
  }

  function saveClaim(claim) {
    try { localStorage.setItem(claimKey, claim); } catch { /* private mode: keep it in memory */ }
    memoryClaim = claim;
  }

  function connect() {
    retryTimer = 0;
    setState(attempt === 0 ? '正在连接…' : '正在重新连接…', 'connecting');
    let ws;
    try {
      ws = new WebSocket(socketURL);
    } catch {
      scheduleRetry();
      return;
    }
    socket = ws;
    admitted = false;
    ws.onopen = () => {
      const hello = { type: 'hello' };
      const claim = loadClaim() || memoryClaim;
      if (claim) hello.claim = claim;
      ws.send(JSON.stringify(hello));
    };
    ws.onmessage = (event) => {
      if (ws !== socket || typeof event.data !== 'string') return;
      let message;
      try { message = JSON.parse(event.data); } catch { return; }
      handle(message);
    };
    ws.onclose = (event) => {
      if (ws !== socket) return;
      socket = null;
      admitted = false;
      closed(event.code);
    };
  }

  function handle(message) {
    switch (message.type) {
      case 'welcome':
        admitted = true;
        attempt = 0;
        if (typeof message.claim === 'string') saveClaim(message.claim);
        presenter = message.presenter === true;
        keepAwake();
        updateControls();
        break;
      case 'presenter':
        presenter = message.connected === true;
        updateControls();
        break;
      case 'ack': {
        const sent = pending.get(message.id);
        if (!sent) break;
        pending.delete(message.id);
        const rtt = Math.round(performance.now() - sent.sentAt);
        showDelivery('已送达：' + labels[sent.name] + '（往返 ' + rtt + ' 毫秒）', 'ok');
        break;
      }
      case 'rejected': {
        const sent = pending.get(message.id);
        pending.delete(message.id);
        const what = sent ? labels[sent.name] : '命令';
        showDelivery('未送达：' + what + '（' + (rejectionTexts[message.reason] || message.reason) + '）', 'error');
        break;
      }
      case 'refused':
        finish('另一台手机正在控制此演示', 'refused');
        break;
      case 'ended':
        finish(message.reason === 'expired' ? '配对已过期，请在电脑上重新扫码'
                                             : '演示电脑已断开，本次配对结束', 'ended');
        break;
    }
  }

  function closed(code) {
    if (pending.size > 0) {
      pending.clear();
      showDelivery('连接中断，最后的命令未确认送达', 'error');
    }
    if (finished) return updateControls();
    if (code === 4000) return finish('本次配对已结束', 'ended');
    if (code === 4001) return finish('另一台手机正在控制此演示', 'refused');
    if (code === 4002) return finish('已在另一个页面中继续控制', 'ended');
    updateControls();
    scheduleRetry();
  }

  // Waits longer after each failure (0.5 s doubling up to 10 s, with some
  // jitter so that phones do not come back in step), then asks whether the
  // session still exists before trying again.
  function scheduleRetry() {
    const delay = Math.min(10000, 500 * 2 ** attempt) * (0.8 + Math.random() * 0.4);
    attempt += 1;
    setState('连接已断开，' + Math.max(1, Math.round(delay / 1000)) + ' 秒后重连', 'offline');
    retryTimer = setTimeout(async () => {
      if (await sessionGone()) {
        finish('本次配对已结束或已过期', 'ended');
      } else if (!finished) {
        connect();
      }
    }, delay);
  }

  async function sessionGone() {
    try {
      const res = await fetch(location.pathname, { method: 'HEAD', cache: 'no-store' });
      return res.status === 404;
    } catch {
      return false;  // the network is down; the session may well live
    }
  }

  function finish(text, kind) {
    finished = true;
    clearTimeout(retryTimer);
    setState(text, kind);
    updateControls();
    if (socket) socket.close();
  }

  function send(name) {
    if (!clickerCommands.includes(name)) return;
    if (socket === null || !admitted || !presenter || socket.readyState !== WebSocket.OPEN) return;
    const id = nextId++;
    pending.set(id, { name, sentAt: performance.now() });
    socket.send(JSON.stringify({ type: 'command', id, name }));
    try { if (navigator.vibrate) navigator.vibrate(25); } catch { /* not supported */ }
    showDelivery('发送中：' + labels[name], 'pending');
  }

  // Keep the screen on while the page is in use, where the browser allows it.
  let wakeLock = null;
  async function keepAwake() {
    if (!('wakeLock' in navigator) || wakeLock !== null || document.visibilityState !== 'visible') return;
    try {
      wakeLock = await navigator.wakeLock.request('screen');
      wakeLock.addEventListener('release', () => { wakeLock = null; });
    } catch { /* refused (no secure context, low battery): the screen may sleep */ }
  }

  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState !== 'visible' || finished) return;
    keepAwake();
    if (socket === null && retryTimer) {  // back from sleep: try at once
      clearTimeout(retryTimer);
      attempt = 0;
      connect();
    }
  });

  // Taps on the buttons, and horizontal swipes anywhere on the page: a swipe
  // to the left goes to the next slide, to the right to the previous one.
  // Taps are taken from the pointer events themselves rather than from
  // "click", which the browser may hold back after a quick swipe (it takes
  // the next touch as the end of a fling); "click" still serves the
  // keyboard and assistive technology, whose clicks carry no pointer.
  let start = null;
  const remote = document.getElementById('remote');
  const buttonAt = (e) => {
    const el = document.elementFromPoint(e.clientX, e.clientY);
    return el ? el.closest('button[data-command]') : null;
  };
  remote.addEventListener('pointerdown', (e) => {
    if (e.isPrimary) start = { x: e.clientX, y: e.clientY, t: e.timeStamp, button: buttonAt(e) };
  });
  remote.addEventListener('pointercancel', () => { start = null; });
  remote.addEventListener('pointerup', (e) => {
    if (!e.isPrimary || start === null) return;
    const dx = e.clientX - start.x;
    const dy = e.clientY - start.y;
    const dt = e.timeStamp - start.t;
    const pressed = start.button;
    start = null;
    if (Math.abs(dx) >= 60 && Math.abs(dx) > 1.5 * Math.abs(dy) && dt < 1000) {
      send(dx < 0 ? 'SlideNext' : 'SlidePreviously');
    } else if (pressed && !pressed.disabled && Math.hypot(dx, dy) < 30 && buttonAt(e) === pressed) {
      send(pressed.dataset.command);
    }
  });
  for (const b of buttons) {
    b.addEventListener('click', (e) => {
      if (e.detail === 0) send(b.dataset.command);  // keyboard or assistive technology
    });
  }

  connect();
})();
