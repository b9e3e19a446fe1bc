// A minimal pairing relay on Node.js and the `ws` package, for comparing
// clicker-service against: the same HTTP and WebSocket protocol (see
// service/protocol/session_hub.h) with the same limits, and nothing else (no phone page, no
// TLS, no log, no metrics).
//   BENCH_MODULES=DIR node relay.mjs [PORT]
// prints "listening PORT" once ready (port 0 lets the system choose). DIR
// holds the packages of bench/package.json (run.sh installs them there).
import crypto from 'node:crypto';
import http from 'node:http';
import { createRequire } from 'node:module';
import path from 'node:path';

const require = createRequire(path.join(process.env.BENCH_MODULES || '.', 'package.json'));
const { WebSocketServer } = require('ws');

const limits = {
  pairingWait: 10 * 60_000,
  tokensPerMinute: 60,
  commandsPerSecond: 20,
  maxSessions: 100_000,
  pingInterval: 30_000,
  phoneMessage: 256,
};
const commands = new Set(['PlayFromPresentSlide', 'PlayFromFirstSlide', 'Exit', 'SlideNext',
  'SlidePreviously']);

// At most `limit` events in any window of `span` ms.
class Window {
  constructor(limit, span) { this.limit = limit; this.span = span; this.times = []; }
  allow(now) {
    while (this.times.length && now - this.times[0] >= this.span) this.times.shift();
    if (this.times.length >= this.limit) return false;
    this.times.push(now);
    return true;
  }
}

const sessions = new Map();  // token -> {opened, presenter, presenterOpen, claim, phone, commands}
const tokenRequests = new Map();  // address -> Window

const token = () => crypto.randomBytes(16).toString('base64url');
const send = (ws, obj) => ws.send(JSON.stringify(obj));

function endSession(id, reason) {
  const s = sessions.get(id);
  if (!s) return;
  sessions.delete(id);
  if (s.phone) {
    send(s.phone, { type: 'ended', reason });
    s.phone.close(4000, 'session ended');
  }
  if (s.presenter) s.presenter.close(1000, 'session ended');
}

function issueToken(req, res) {
  const now = Date.now();
  const address = req.socket.remoteAddress;
  let w = tokenRequests.get(address);
  if (!w) tokenRequests.set(address, (w = new Window(limits.tokensPerMinute, 60_000)));
  if (!w.allow(now)) {
    res.writeHead(429, { 'retry-after': '60' }).end('too many token requests\n');
    return;
  }
  if (sessions.size >= limits.maxSessions) {
    res.writeHead(503).end('too many sessions\n');
    return;
  }
  const id = token();
  sessions.set(id, { opened: now, presenter: null, presenterOpen: false, claim: null, phone: null,
    commands: new Window(limits.commandsPerSecond, 1000) });
  res.writeHead(200, { 'content-type': 'application/json', 'cache-control': 'no-store' })
    .end(JSON.stringify({ id }));
}

function onPresenter(ws, id) {
  const s = sessions.get(id);
  s.presenterOpen = true;
  if (s.phone) send(s.phone, { type: 'presenter', connected: true });
  ws.on('message', () => {});
  ws.on('close', () => { if (sessions.get(id)?.presenter === ws) endSession(id, 'presenter-gone'); });
}

function onPhone(ws, id) {
  let said = false;
  const hello = setTimeout(() => ws.close(1008, 'no hello'), 10_000);
  ws.on('message', (data, binary) => {
    const s = sessions.get(id);
    if (!s) {
      send(ws, { type: 'ended', reason: 'expired' });
      return ws.close(4000, 'session ended');
    }
    let msg;
    try { msg = binary ? null : JSON.parse(data); } catch { msg = null; }
    if (!said) {
      if (!msg || msg.type !== 'hello') return ws.close(1008, 'expected hello');
      said = true;
      clearTimeout(hello);
      if (!s.claim) {
        s.claim = token();
      } else if (msg.claim === s.claim) {
        if (s.phone) s.phone.close(4002, 'replaced by a newer connection');
      } else {
        send(ws, { type: 'refused', reason: 'claimed' });
        return ws.close(4001, 'another phone controls this presentation');
      }
      s.phone = ws;
      return send(ws, { type: 'welcome', claim: s.claim, presenter: s.presenterOpen });
    }
    if (!msg || msg.type !== 'command' || typeof msg.name !== 'string' ||
        !Number.isSafeInteger(msg.id) || msg.id < 0) {
      return ws.close(1008, 'bad message');
    }
    const reject = (reason) => send(ws, { type: 'rejected', id: msg.id, reason });
    if (!commands.has(msg.name)) return reject('unknown-command');
    if (!s.commands.allow(Date.now())) return reject('rate-limited');
    if (!s.presenterOpen) return reject('no-presenter');
    s.presenter.send(msg.name, (err) => {
      if (ws.readyState !== ws.OPEN) return;
      if (err) reject('undelivered'); else send(ws, { type: 'ack', id: msg.id });
    });
  });
  ws.on('close', () => {
    clearTimeout(hello);
    const s = sessions.get(id);
    if (s && s.phone === ws) s.phone = null;
  });
}

const presenters = new WebSocketServer({ noServer: true, maxPayload: 4096 });
const phones = new WebSocketServer({ noServer: true, maxPayload: limits.phoneMessage });

const server = http.createServer((req, res) => {
  if (req.method === 'GET' && req.url === '/token') return issueToken(req, res);
  res.writeHead(404).end('not found\n');
});

server.on('upgrade', (req, socket, head) => {
  const refuse = (status) => {
    socket.end(`HTTP/1.1 ${status} ${http.STATUS_CODES[status]}\r\nContent-Length: 0\r\n\r\n`);
  };
  if (req.url === '/ws') {
    const auth = req.headers.authorization || '';
    const id = auth.startsWith('Bearer ') ? auth.slice(7) : '';
    const s = sessions.get(id);
    if (!s) return refuse(401);
    if (s.presenter) return refuse(409);
    s.presenter = socket;  // holds the place during the handshake
    socket.once('close', () => { if (s.presenter === socket) s.presenter = null; });
    return presenters.handleUpgrade(req, socket, head, (ws) => {
      presenters.emit('connection', ws, req);
      if (sessions.get(id) !== s) return ws.close(1000, 'session ended');
      s.presenter = ws;
      onPresenter(ws, id);
    });
  }
  const m = /^\/slide\/([A-Za-z0-9_-]{22})\/ws$/.exec(req.url);
  if (!m || !sessions.has(m[1])) return refuse(404);
  if (req.headers.origin !== `http://${req.headers.host}`) return refuse(403);
  phones.handleUpgrade(req, socket, head, (ws) => {
    phones.emit('connection', ws, req);
    onPhone(ws, m[1]);
  });
});

// Pings keep both kinds of socket alive; a peer that missed the last one is
// dropped. Waiting sessions whose time ran out end.
const alive = new WeakSet();
for (const wss of [presenters, phones]) {
  wss.on('connection', (ws) => {
    alive.add(ws);
    ws.on('pong', () => alive.add(ws));
  });
}
setInterval(() => {
  for (const wss of [presenters, phones]) {
    for (const ws of wss.clients) {
      if (!alive.has(ws)) { ws.terminate(); continue; }
      alive.delete(ws);
      ws.ping();
    }
  }
}, limits.pingInterval).unref();
setInterval(() => {
  const now = Date.now();
  for (const [id, s] of sessions) {
    if (!s.presenter && now - s.opened >= limits.pairingWait) endSession(id, 'expired');
  }
  for (const [address, w] of tokenRequests) {
    if (!w.times.length || now - w.times[w.times.length - 1] >= 60_000) tokenRequests.delete(address);
  }
}, 5_000).unref();

server.listen(Number(process.argv[2] || 0), '127.0.0.1', () => {
  console.log(`listening ${server.address().port}`);
});
process.on('SIGTERM', () => process.exit(0));
