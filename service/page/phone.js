// The phone page: sends the presentation commands over this session's
// WebSocket and shows what became of them. The service's side of the
// protocol is described in service/hub.h.
'use strict';

(() => {
  const token = location.pathname.split('/')[2] || '';
  const socketURL = (location.protocol === 'https:' ? 'wss://' : 'ws://') + location.host +
      '/slide/' + token + '/ws';
  const claimKey = 'clicker-claim:' + token;
  const tipKey = 'clicker-tip:' + token;
  const timerKey = 'clicker-timer:' + token;
  const targetKey = 'clicker-target';

  const HEARTBEAT_MS = 1000;   // a ping this often; no answer by the next one is a stall
  const ACK_MS = 1000;         // a command unanswered this long is said to be waiting for the PC
  const GIVE_UP_TICKS = 4;     // heartbeats into a stall before the connection is dropped
  const CONFIRM_MS = 3000;     // the second tap of 结束放映 must come within this
  // A WebSocket handshake, the answer to the hello, or the check of the
  // session, that has not come by then is given up for a fresh attempt: a
  // network that lost the first packets would otherwise keep the phone
  // waiting on the operating system's own retries, long after it came back.
  const CONNECT_MS = 3000;
  const RETRY_MAX_MS = 4000;   // the longest wait between attempts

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
    'busy': '上一条命令还在送往电脑',
    'presenter-stalled': '电脑没有响应，请检查电脑的网络',
    'late': '命令在路上耽搁太久，没有执行，请再按',
  };
  const pcSilent = '电脑没有响应，请检查电脑的网络';
  const rescan = '重新启动电脑上的 clicker，再扫描它显示的新二维码。';
  const endings = {
    'presenter-gone': ['演示电脑已断开，本次配对结束', rescan],
    'expired': ['配对已过期', rescan],
    'service-stopped': ['配对服务已停止，本次配对结束', '服务已关闭。' + rescan],
    'gone': ['本次配对已结束或已过期', rescan],
    'replaced': ['已在另一个页面中继续控制', '这个页面不再控制演示，请使用最新打开的那个页面。'],
  };

  const $ = (id) => document.getElementById(id);
  const stateEl = $('state');
  const deliveryEl = $('delivery');
  const reconnectEl = $('reconnect');
  // The names come from the service (/static/commands.js); a button for a
  // name it does not relay stays off.
  const buttons = Array.from(document.querySelectorAll('button[data-command]'))
      .filter((b) => clickerCommands.includes(b.dataset.command));
  const exitButton = buttons.find((b) => b.dataset.command === 'Exit');

  // phase: 'remote' (connected or trying to be), 'waiting' (asking to take
  // over from another phone), 'final' (nothing more to do here).
  let phase = 'remote';
  let socket = null;       // the current WebSocket, or null between attempts
  let admitted = false;    // the service accepted this phone (welcome received)
  let presenter = false;   // the presenting PC is connected
  let pcAnswering = true;  // the service hears the PC answer its pings
  let unconfirmed = null;  // the last command the PC did not confirm in time: {id, name}
  let attempt = 0;         // failed connection attempts in a row
  let retryTimer = 0;
  let retryAt = 0;         // when the next attempt is due (Date.now() time)
  let connectTimer = 0;    // gives up the current attempt unless the service speaks first
  let nextId = 1;
  let inFlight = null;     // the one command not yet answered: {id, name, sentAt, timer}
  let awaitingPong = false;
  let stalledTicks = 0;    // heartbeats since the connection went quiet; 0: not stalled
  let graceMs = 60000;     // how long the controlling phone must be away before a takeover
  let memoryClaim = null;  // the claim, should localStorage be unavailable

  const store = {
    get(key) { try { return localStorage.getItem(key); } catch { return null; } },
    set(key, value) { try { localStorage.setItem(key, value); } catch { /* private mode */ } },
  };

  function setState(text, kind) {
    stateEl.textContent = text;
    document.body.dataset.state = kind;
    reconnectEl.hidden = !(kind === 'offline' || kind === 'stalled');
  }

  function showDelivery(text, kind) {
    deliveryEl.textContent = text;
    deliveryEl.dataset.kind = kind;
  }

  function stalled() { return stalledTicks > 0; }

  function updateControls() {
    const ready = socket !== null && admitted && presenter && phase === 'remote';
    for (const b of buttons) b.disabled = !ready;
    if (!ready) disarmExit();
    if (phase !== 'remote' || socket === null || !admitted) return;
    if (stalled()) {
      setState('网络卡住了，命令暂时发不出去', 'stalled');
    } else if (presenter && !pcAnswering) {
      setState(pcSilent, 'pc-silent');
    } else {
      setState(presenter ? '已连接，可以翻页' : '已连接，等待演示电脑', presenter ? 'ready' : 'waiting');
    }
  }

  // --- The connection ---------------------------------------------------

  function connect() {
    clearTimeout(retryTimer);
    retryTimer = 0;
    if (phase === 'final') return;
    if (phase === 'remote') setState(attempt === 0 ? '正在连接…' : '正在重新连接…', 'connecting');
    let ws;
    try {
      ws = new WebSocket(socketURL);
    } catch {
      scheduleRetry();
      return;
    }
    socket = ws;
    admitted = false;
    awaitingPong = false;
    stalledTicks = 0;
    // Each step, the handshake and then the answer to the hello, has time of
    // its own, so that a slow network that gets on is not taken for a dead one.
    const giveUpIn = (ms) => {
      clearTimeout(connectTimer);
      connectTimer = setTimeout(() => {
        if (ws !== socket) return;
        dropSocket();
        updateControls();
        scheduleRetry();
      }, ms);
    };
    giveUpIn(CONNECT_MS);
    ws.onopen = () => {
      if (ws === socket) giveUpIn(CONNECT_MS);
      const hello = { type: 'hello' };
      const claim = store.get(claimKey) || memoryClaim;
      if (claim) hello.claim = claim;
      if (phase === 'waiting') hello.takeover = true;
      hello.at = now();
      ws.send(JSON.stringify(hello));
    };
    ws.onmessage = (event) => {
      if (ws !== socket || typeof event.data !== 'string') return;
      let message;
      try { message = JSON.parse(event.data); } catch { return; }
      clearTimeout(connectTimer);
      heard();
      handle(message);
    };
    ws.onclose = (event) => {
      if (ws !== socket) return;
      dropSocket();
      closed(event.code);
    };
  }

  // Forgets the current socket without waiting for its closing handshake,
  // which a stalled network would hold up.
  function dropSocket() {
    const ws = socket;
    socket = null;
    clearTimeout(connectTimer);
    admitted = false;
    awaitingPong = false;
    stalledTicks = 0;
    if (ws && ws.readyState <= WebSocket.OPEN) {
      try { ws.close(); } catch { /* already closing */ }
    }
    if (inFlight) {
      clearTimeout(inFlight.timer);
      inFlight = null;
      showDelivery('连接中断，最后的命令未确认送达电脑', 'error');
    }
  }

  function handle(message) {
    switch (message.type) {
      case 'welcome':
        admitted = true;
        attempt = 0;
        if (typeof message.claim === 'string') {
          store.set(claimKey, message.claim);
          memoryClaim = message.claim;
        }
        presenter = message.presenter === true;
        pcAnswering = message.answering !== false;
        if (phase === 'waiting') showRemote();
        updateControls();
        maybeShowTip();
        break;
      case 'presenter':
        presenter = message.connected === true;
        pcAnswering = message.answering !== false;
        updateControls();
        maybeShowTip();
        break;
      case 'ack': answered(message.id, null, message.late === true); break;
      case 'unconfirmed': notConfirmed(message.id); break;
      case 'rejected': answered(message.id, message.reason); break;
      case 'takeover-request': $('ask').hidden = phase !== 'remote'; break;
      case 'takeover-withdrawn': $('ask').hidden = true; break;
      case 'takeover-waiting': showWaiting(message); break;
      case 'taken-over':
        showFinal('控制已交给另一台设备', '另一台设备接管了这次演示的控制。如需收回，可以在这里请求接管。',
          { takeover: true });
        break;
      case 'refused':
        if (typeof message.grace === 'number') graceMs = message.grace;
        if (message.reason === 'denied') {
          showFinal('接管请求被拒绝', '控制中的手机拒绝了接管。需要时可以再次请求。', { takeover: true });
        } else {
          showRefused();
        }
        break;
      case 'ended': {
        const [title, text] = endings[message.reason] || endings.gone;
        showFinal(title, text);
        break;
      }
    }
  }

  function closed(code) {
    if (phase === 'final') return;
    if (code === 4000) return showFinal(...endings.gone);
    if (code === 4001) return showRefused();
    if (code === 4002) return showFinal(...endings.replaced);
    updateControls();
    scheduleRetry();
  }

  // Waits longer after each failure (0.5 s doubling up to 4 s, with some
  // jitter so that phones do not come back in step), counting down on the
  // screen, then tries again and, meanwhile, asks whether the session still
  // exists: an attempt fails alike whether the network or the session is
  // gone. With an attempt given up after 3 s, the phone is back within
  // about 5 s of its network.
  function scheduleRetry() {
    const delay = Math.min(RETRY_MAX_MS, 500 * 2 ** attempt) * (0.8 + Math.random() * 0.4);
    attempt += 1;
    retryAt = Date.now() + delay;
    retryTimer = setTimeout(retry, delay);
    showCountdown();
  }

  function retry() {
    retryTimer = 0;
    if (phase === 'final' || socket !== null) return;
    connect();
    sessionGone().then((gone) => {
      if (gone && phase !== 'final') showFinal(...endings.gone);
    });
  }

  function showCountdown() {
    if (!retryTimer || socket !== null || phase !== 'remote') return;
    const seconds = Math.max(0, Math.ceil((retryAt - Date.now()) / 1000));
    setState(seconds > 0 ? '连接已断开，' + seconds + ' 秒后重连' : '正在重新连接…', 'offline');
  }

  // Now rather than at the end of the countdown: the network is back, the
  // page is visible again, or the presenter asked.
  function reconnectNow() {
    if (phase === 'final') return;
    if (socket !== null) dropSocket();
    attempt = 0;
    connect();
  }

  async function sessionGone() {
    const abort = new AbortController();
    const timer = setTimeout(() => abort.abort(), CONNECT_MS);
    try {
      const res = await fetch(location.pathname, { method: 'HEAD', cache: 'no-store', signal: abort.signal });
      return res.status === 404;
    } catch {
      return false;  // the network is down or too slow; the session may well live
    } finally {
      clearTimeout(timer);
    }
  }

  // --- Stalls -------------------------------------------------------------
  // A connection can go quiet without closing (a network that holds packets
  // rather than refusing them). The page pings once a second while visible;
  // no answer by the next ping, or no answer to a command within a second,
  // is a stall. Taps made during a stall are refused, not queued, and only
  // one command is ever unanswered, so at most that one arrives late. A
  // stall that lasts drops the connection for a fresh one.

  function heard() {
    awaitingPong = false;
    if (stalled()) {
      stalledTicks = 0;
      updateControls();
    }
  }

  function markStalled() {
    if (socket === null || stalled()) return;
    stalledTicks = 1;
    updateControls();
    if (phase === 'waiting') $('final-wait').textContent = '网络卡住了，正在等待恢复…';
  }

  function heartbeat() {
    updateClock();
    showCountdown();
    if (socket === null || socket.readyState !== WebSocket.OPEN) return;
    if (document.visibilityState !== 'visible') return;  // a hidden page is away
    if (awaitingPong) {
      if (!stalled()) {
        markStalled();
      } else if (++stalledTicks > GIVE_UP_TICKS) {
        dropSocket();
        updateControls();
        scheduleRetry();
        return;
      }
    }
    awaitingPong = true;
    socket.send(JSON.stringify({ type: 'ping', at: now() }));
  }

  // --- Commands -----------------------------------------------------------

  function refuseTap(text) {
    showDelivery(text, 'error');
    vibrate([40, 60, 40]);
  }

  function send(name) {
    if (!clickerCommands.includes(name)) return;
    if (socket === null || !admitted || !presenter || phase !== 'remote' ||
        socket.readyState !== WebSocket.OPEN) {
      return;
    }
    // navigator.onLine alone is not trusted: a device with no network
    // interface but loopback reports offline while the service answers. The
    // 'offline' event marks a stall, and the next pong clears it.
    if (stalled()) {
      return refuseTap('网络卡住了：' + labels[name] + '没有发出，恢复后请再按');
    }
    if (inFlight) return refuseTap('上一条命令尚未确认：' + labels[name] + '没有发出');
    if (!pcAnswering) return refuseTap('电脑没有响应：' + labels[name] + '没有发出，请检查电脑的网络');
    const id = nextId++;
    // Its acknowledgement waits for the PC: a slow one is the PC's, not this
    // phone's network, whose stalls the heartbeat finds.
    inFlight = { id, name, sentAt: performance.now(), timer: setTimeout(waitingForPc, ACK_MS) };
    socket.send(JSON.stringify({ type: 'command', id, name, at: now() }));
    vibrate(25);
    showDelivery('发送中：' + labels[name], 'pending');
  }

  // When a message was sent, on this page's own clock: the service refuses
  // a command that reached it much later than the quickest message did.
  function now() { return Math.round(performance.now()); }

  function waitingForPc() {
    if (inFlight) showDelivery('等待电脑确认：' + labels[inFlight.name], 'pending');
  }

  // The PC did not prove it pressed the command in time: it may still
  // press it once its network is back, and then the service says so.
  function notConfirmed(id) {
    if (!inFlight || inFlight.id !== id) return;
    clearTimeout(inFlight.timer);
    unconfirmed = { id, name: inFlight.name };
    inFlight = null;
    showDelivery('电脑没有确认收到：' + labels[unconfirmed.name] + '（电脑恢复后可能还会执行这一条）', 'error');
  }

  function answered(id, reason, late) {
    if (late) {
      if (!unconfirmed || unconfirmed.id !== id) return;
      const { name } = unconfirmed;
      unconfirmed = null;
      showDelivery('电脑刚刚执行了：' + labels[name] + '（迟到）', 'ok');
      if (name === 'PlayFromFirstSlide' || name === 'PlayFromPresentSlide') startTimer();
      if (name === 'Exit') stopTimer();
      return;
    }
    if (!inFlight || inFlight.id !== id) return;
    const { name, sentAt, timer } = inFlight;
    clearTimeout(timer);
    inFlight = null;
    if (reason) {
      showDelivery('未送达：' + labels[name] + '（' + (rejectionTexts[reason] || reason) + '）', 'error');
      return;
    }
    const rtt = Math.round(performance.now() - sentAt);
    showDelivery('已送到电脑：' + labels[name] + '（往返 ' + rtt + ' 毫秒）', 'ok');
    if (name === 'PlayFromFirstSlide' || name === 'PlayFromPresentSlide') startTimer();
    if (name === 'Exit') stopTimer();
  }

  // 结束放映 takes two taps: the first arms it for a few seconds.
  let armTimer = 0;
  function disarmExit() {
    clearTimeout(armTimer);
    if (!exitButton.dataset.armed) return;
    delete exitButton.dataset.armed;
    exitButton.textContent = labels.Exit;
  }
  function press(button) {
    const name = button.dataset.command;
    if (name !== 'Exit') {
      disarmExit();
      return send(name);
    }
    if (exitButton.dataset.armed) {
      disarmExit();
      return send('Exit');
    }
    exitButton.dataset.armed = '1';
    exitButton.textContent = '再按一次结束';
    showDelivery('要结束放映，请在 3 秒内再按一次', 'pending');
    armTimer = setTimeout(disarmExit, CONFIRM_MS);
  }

  // --- The talk timer -----------------------------------------------------
  // Elapsed time from the start of the show (从头放映 or 从当前页放映 reached
  // the PC) until its end (结束放映 reached the PC), kept across reloads.
  // With a target it shows the time left, then the time over; the phone
  // vibrates as the time left passes 5 minutes, 1 minute and 0, once each,
  // in a pattern of its own so that it tells which without a look.

  let show = null;  // {start, end} in Date.now() time
  try { show = JSON.parse(store.get(timerKey)); } catch { show = null; }
  const talkTimeEl = $('talk-time');
  const talkCaptionEl = $('talk-caption');
  const talkFigureEl = $('talk-figure');
  const clockEl = $('clock-time');
  const targetEl = $('target');
  const warnings = [  // time left: vibration pattern
    [300000, [200]],
    [60000, [200, 100, 200]],
    [0, [500, 150, 500, 150, 500]],
  ];
  let lastLeft = null;  // time left at the last update of a running show with a target
  targetEl.value = store.get(targetKey) || '0';
  if (targetEl.selectedIndex < 0) targetEl.value = '0';
  targetEl.addEventListener('change', () => {
    store.set(targetKey, targetEl.value);
    lastLeft = null;  // a new target warns from here on, not of what it has already passed
    updateClock();
  });

  function startTimer() {
    if (show && !show.end) return;  // already running: a resumed show keeps its time
    show = { start: Date.now(), end: 0 };
    store.set(timerKey, JSON.stringify(show));
    updateClock();
  }

  function stopTimer() {
    if (!show || show.end) return;
    show.end = Date.now();
    store.set(timerKey, JSON.stringify(show));
    updateClock();
  }

  const two = (n) => String(n).padStart(2, '0');
  const duration = (s) => {
    const h = Math.floor(s / 3600);
    return (h > 0 ? h + ':' : '') + two(Math.floor(s / 60) % 60) + ':' + two(s % 60);
  };
  function vibrate(pattern) {
    try { if (navigator.vibrate) navigator.vibrate(pattern); } catch { /* not supported */ }
  }

  function updateClock() {
    const now = new Date();
    clockEl.textContent = two(now.getHours()) + ':' + two(now.getMinutes());
    const ms = show ? Math.max(0, (show.end || now.getTime()) - show.start) : 0;
    const target = Number(targetEl.value) * 60000;
    let phaseName = 'normal';
    if (target > 0) {
      const left = target - ms;
      if (left > 0) {
        talkCaptionEl.textContent = '剩余';
        talkTimeEl.setAttribute('aria-label', '剩余时间');
        talkFigureEl.textContent = duration(Math.ceil(left / 1000));
      } else {
        talkCaptionEl.textContent = '超时';
        talkTimeEl.setAttribute('aria-label', '超出目标的时间');
        talkFigureEl.textContent = duration(Math.floor(-left / 1000));
      }
      if (show) {
        if (left <= 0) phaseName = 'over';
        else if (left <= Math.min(120000, target * 0.2)) phaseName = 'near';
      }
      warn(show && !show.end ? left : null);
    } else {
      talkCaptionEl.textContent = '用时';
      talkTimeEl.setAttribute('aria-label', '放映用时');
      talkFigureEl.textContent = duration(Math.floor(ms / 1000));
      warn(null);
    }
    talkTimeEl.dataset.phase = phaseName;
    talkFigureEl.classList.toggle('hours', talkFigureEl.textContent.length > 5);
  }

  // Vibrates once for the warning that the time left has just passed (the
  // last one, should a sleeping phone have passed several since).
  function warn(left) {
    const before = lastLeft;
    lastLeft = left;
    if (before === null || left === null) return;
    const passed = warnings.filter(([at]) => before > at && left <= at);
    if (passed.length > 0) vibrate(passed[passed.length - 1][1]);
  }

  // --- Notes, takeover, the final state -----------------------------------

  function maybeShowTip() {
    if (!admitted || !presenter || phase !== 'remote' || store.get(tipKey)) return;
    store.set(tipKey, '1');
    $('tip').hidden = false;
  }
  $('tip-ok').addEventListener('click', () => { $('tip').hidden = true; });

  function answerTakeover(allow) {
    $('ask').hidden = true;
    if (socket && socket.readyState === WebSocket.OPEN) {
      socket.send(JSON.stringify({ type: 'takeover-answer', allow }));
    }
  }
  $('allow').addEventListener('click', () => answerTakeover(true));
  $('deny').addEventListener('click', () => answerTakeover(false));

  function showPanel(title, text, { takeover = false, wait = null, cancel = false } = {}) {
    $('remote').hidden = true;
    $('final').hidden = false;
    $('final-title').textContent = title;
    $('final-text').textContent = text;
    $('final-wait').hidden = wait === null;
    if (wait !== null) $('final-wait').textContent = wait;
    $('takeover').hidden = !takeover;
    $('cancel-takeover').hidden = !cancel;
    document.title = title;
  }

  function showFinal(title, text, options) {
    phase = 'final';
    clearTimeout(retryTimer);
    retryTimer = 0;
    if (socket) dropSocket();
    document.body.dataset.state = 'ended';
    showPanel(title, text, options);
  }

  function graceText() {
    return Math.round(graceMs / 1000) + ' 秒';
  }

  function showRefused() {
    showFinal('另一台手机正在控制此演示',
      '如果那是你自己的另一部手机或另一个浏览器（比如聊天软件里打开的页面），可以回到那里继续；' +
      '也可以在这里请求接管：控制中的手机会被询问，它若离开超过 ' + graceText() + '，控制会自动交给这里。',
      { takeover: true });
    document.body.dataset.state = 'refused';
  }

  function showWaiting(message) {
    const wait = Math.max(0, Math.ceil((Number(message.wait) || 0) / 1000));
    const asked = message.asked === true;
    showPanel('正在请求接管',
      asked ? '已询问控制中的手机，请在那台手机上点“允许接管”。它若一直离开，控制会自动交给这里。'
            : '控制中的手机现在不在线。它若不回来，控制会自动交给这里。',
      { wait: '最多还需等待 ' + wait + ' 秒', cancel: true });
  }

  $('takeover').addEventListener('click', () => {
    phase = 'waiting';
    attempt = 0;
    document.body.dataset.state = 'waiting';
    showPanel('正在请求接管', '正在联系配对服务…', { wait: '', cancel: true });
    connect();
  });

  // The asking phone going away withdraws its request (service/hub.h): the
  // socket is closed, and the controlling phone's question goes with it.
  $('cancel-takeover').addEventListener('click', () => {
    if (phase !== 'waiting') return;
    showRefused();
  });

  function showRemote() {
    phase = 'remote';
    document.body.dataset.state = 'connecting';
    $('final').hidden = true;
    $('remote').hidden = false;
    document.title = '翻页遥控';
  }

  // --- Keeping the screen on ------------------------------------------------
  // Wake Lock where the browser offers it (a secure context); elsewhere, as
  // over plain HTTP on a LAN, a tiny muted video from this service playing in
  // a loop, which phones treat as media that keeps the screen on. Both start
  // from a tap, and again whenever the page comes back into view.

  let wakeLock = null;
  let wanted = false;  // the user has tapped: keep the screen on from now
  const video = $('awake');

  async function keepAwake() {
    if (!wanted || document.visibilityState !== 'visible' || phase === 'final') return;
    if (window.isSecureContext && 'wakeLock' in navigator) {
      if (wakeLock !== null) return;
      try {
        wakeLock = await navigator.wakeLock.request('screen');
        wakeLock.addEventListener('release', () => { wakeLock = null; });
        document.body.dataset.awake = 'wake-lock';
        return;
      } catch { /* refused (low battery, policy): fall back to the video */ }
    }
    if (!video.getAttribute('src')) video.src = '/static/keep-awake.webm';
    try {
      await video.play();
      document.body.dataset.awake = 'video';
    } catch { /* the browser would not play it: the screen may sleep */ }
  }

  document.addEventListener('pointerdown', () => {
    if (wanted) return;
    wanted = true;
    keepAwake();
  }, { capture: true });
  document.addEventListener('keydown', () => {
    if (wanted) return;
    wanted = true;
    keepAwake();
  }, { capture: true });

  // --- Coming back ----------------------------------------------------------

  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState !== 'visible' || phase === 'final') return;
    keepAwake();
    if (socket === null) {
      reconnectNow();  // back from sleep: try at once
    } else if (socket.readyState === WebSocket.OPEN) {
      awaitingPong = true;  // is it still alive? the next heartbeat tells
      socket.send('{"type":"ping"}');
    }
  });
  window.addEventListener('online', () => {
    if (phase === 'final') return;
    if (socket === null || stalled()) reconnectNow();
  });
  window.addEventListener('offline', markStalled);
  reconnectEl.addEventListener('click', reconnectNow);

  // --- Input ----------------------------------------------------------------
  // Taps on the buttons, and horizontal swipes anywhere on the page: a swipe
  // to the left goes to the next slide, to the right to the previous one.
  // Taps are taken from the pointer events themselves rather than from
  // "click", which the browser may hold back after a quick swipe (it takes
  // the next touch as the end of a fling); "click" still serves the
  // keyboard and assistive technology, whose clicks carry no pointer.
  let start = null;
  const remote = $('remote');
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
      disarmExit();
      send(dx < 0 ? 'SlideNext' : 'SlidePreviously');
    } else if (pressed && !pressed.disabled && Math.hypot(dx, dy) < 30 && buttonAt(e) === pressed) {
      press(pressed);
    }
  });
  for (const b of buttons) {
    b.addEventListener('click', (e) => {
      if (e.detail === 0) press(b);  // keyboard or assistive technology
    });
  }

  updateClock();
  setInterval(heartbeat, HEARTBEAT_MS);
  connect();
})();
