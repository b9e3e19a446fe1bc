// Runs the benchmark (see run.sh, which builds what it needs and calls this):
// clicker-service, the Node.js relay, and two clicker-service instances
// sharing their sessions through a redis-server, in turn, each freshly started
// on loopback and driven by two load generator processes, and prints a table.
//   node bench.mjs SERVICE LOADGEN      environment: see run.sh
import { spawn } from 'node:child_process';
import { readFileSync } from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const [serviceBinary, loadgenBinary] = process.argv.slice(2);
const env = (name, fallback) => Number(process.env[name] || fallback);
const SESSIONS = env('SESSIONS', 9900);       // the most that fits in 20,000 descriptors per process
const ROUNDS = env('ROUNDS', 1);              // of each target, alternating
const LATENCY_RATE = env('LATENCY_RATE', 1000);  // commands a second in all
const LATENCY_SECONDS = env('LATENCY_SECONDS', 8);
const STEP_SECONDS = env('STEP_SECONDS', 3);
const PER_PHONE = 18;  // commands a second at most per phone: under the limit of 20
// The cores this benchmark may run on (taskset counts), and the load
// generator processes: two at the least, so that each holds under 20,000
// sockets, and more on a larger machine, so that they are not what runs out
// of CPU first.
const CORES = os.availableParallelism();
const GENERATORS = env('GENERATORS', Math.min(6, Math.max(2, Math.floor(CORES / 3))));
const ADDRESSES = 200;  // source addresses in all, shared out among the generators

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const TICK = 100;  // clock ticks a second (/proc/PID/stat)

// Of a list of processes, summed: a target may be several. All CPU time, or
// only the kernel's (stime).
function cpuSeconds(pids, kernelOnly = false) {
  return pids.reduce((sum, pid) => {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    const [utime, stime] = [Number(fields[11]), Number(fields[12])];
    return sum + (kernelOnly ? stime : utime + stime) / TICK;
  }, 0);
}
function rssKiB(pids) {
  return pids.reduce((sum, pid) => sum +
    Number(/VmRSS:\s+(\d+) kB/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))[1]), 0);
}

function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer().listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

async function waitForPort(port) {
  for (let i = 0; i < 200; i++) {
    const ok = await new Promise((resolve) => {
      const c = net.connect(port, '127.0.0.1', () => { c.destroy(); resolve(true); });
      c.on('error', () => resolve(false));
    });
    if (ok) return;
    await sleep(50);
  }
  throw new Error(`nothing listens on ${port}`);
}

// Started processes, stopped in the reverse order by process id.
class Processes {
  constructor() { this.list = []; }
  add(name, proc) {
    const exited = new Promise((resolve) => {
      proc.on('exit', resolve);
      proc.on('error', (e) => { console.error(`${name}: ${e.message}`); resolve(); });
    });
    this.list.push({ name, proc, exited });
    return proc;
  }
  get pids() { return this.list.map((p) => p.proc.pid); }
  get names() { return this.list.map((p) => p.name); }
  async stop() {
    for (const { proc, exited } of this.list.slice().reverse()) {
      if (proc.pid !== undefined && proc.exitCode === null && proc.signalCode === null) proc.kill('SIGTERM');
      await exited;
    }
  }
}

// Some 100 connections come from each source address, at the service's
// default cap per address: the caps are raised so that they never count.
const serviceLimits = ['--max-connections-per-address', '1000', '--waiting-per-address', '1000'];

async function clickerService(procs, name, extra = []) {
  const port = await freePort();
  procs.add(name, spawn(serviceBinary, ['--listen', `127.0.0.1:${port}`, ...serviceLimits, ...extra],
    { stdio: ['ignore', 'ignore', 'ignore'] }));
  await waitForPort(port);
  return port;
}

// The instance's links to Redis are up (/metrics), so that /token answers.
async function waitForRedisLinks(port) {
  for (let i = 0; i < 200; i++) {
    const text = await fetch(`http://127.0.0.1:${port}/metrics`).then((r) => r.text(), () => '');
    const up = text.split('\n').filter((l) => l.startsWith('clicker_redis_up{'));
    if (up.length && up.every((l) => l.endsWith(' 1'))) return;
    await sleep(50);
  }
  throw new Error(`the instance on ${port} has no link to Redis`);
}

// Each target starts its processes and answers where the token request and
// the presenter go (port) and where the phone goes (phonePort).
const targets = {
  'clicker-service': async (procs) => {
    const port = await clickerService(procs, 'clicker-service');
    return { port, phonePort: port };
  },
  'node ws relay': async (procs) => {
    const port = await freePort();
    procs.add('relay', spawn(process.execPath, [path.join(here, 'relay.mjs'), String(port)],
      { stdio: ['ignore', 'ignore', 'inherit'] }));
    await waitForPort(port);
    return { port, phonePort: port };
  },
  // Token and presenter on instance A, phone on instance B: every command and
  // its acknowledgement cross Redis.
  'clicker-service x2 redis': async (procs) => {
    const redisPort = await freePort();
    procs.add('redis-server', spawn('redis-server', ['--port', String(redisPort), '--bind', '127.0.0.1',
      '--save', '', '--appendonly', 'no'], { stdio: ['ignore', 'ignore', 'inherit'] }));
    await waitForPort(redisPort);
    const redis = ['--redis', `redis://127.0.0.1:${redisPort}`];
    const port = await clickerService(procs, 'instance A', redis);
    const phonePort = await clickerService(procs, 'instance B', redis);
    await waitForRedisLinks(port);
    await waitForRedisLinks(phonePort);
    return { port, phonePort, redisPort };
  },
};

// One load generator process: a line in, a line out.
class Generator {
  constructor({ port, phonePort }, first, addresses) {
    this.proc = spawn(loadgenBinary, [String(port), String(first), String(addresses), String(phonePort)],
      { stdio: ['pipe', 'pipe', 'inherit'] });
    this.lines = readline.createInterface({ input: this.proc.stdout });
    this.waiting = [];
    this.lines.on('line', (line) => this.waiting.shift()?.(line));
  }
  ask(command) {
    return new Promise((resolve) => {
      this.waiting.push(resolve);
      this.proc.stdin.write(command + '\n');
    });
  }
  quit() { this.proc.stdin.write('quit\n'); }
}

const all = (gens, command) => Promise.all(gens.map((g) => g.ask(command)));
const percentile = (sorted, p) => sorted.length ? sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * p))] : NaN;
const ms = (us) => (us / 1000).toFixed(2);

async function open(gens, total) {
  const lines = await all(gens, `open ${Math.ceil(total / gens.length)}`);
  let sessions = 0;
  let failed = 0;
  for (const line of lines) {
    const [, t, f] = line.split(' ');
    sessions += Number(t);
    failed += Number(f);
  }
  return { sessions, failed };
}

async function latency(gens, sessions, pids, names) {
  const rate = LATENCY_RATE / gens.length;
  const cpu = cpuSeconds(pids);
  const each = pids.map((pid) => cpuSeconds([pid]));
  const runs = (await all(gens, `run ${rate} ${LATENCY_SECONDS} 1`)).map((l) => JSON.parse(l));
  const relay = runs.flatMap((r) => r.relayLatency).sort((a, b) => a - b);
  const ack = runs.flatMap((r) => r.ackLatency).sort((a, b) => a - b);
  const sent = runs.reduce((n, r) => n + r.sent, 0);
  const lost = sent - ack.length;
  const cpuPerCommand = (cpuSeconds(pids) - cpu) / Math.max(1, ack.length) * 1e6;  // µs
  if (pids.length > 1) {
    console.error(`  CPU µs per command at ${sessions} sessions: ` + pids.map((pid, i) =>
      `${names[i]} ${((cpuSeconds([pid]) - each[i]) / Math.max(1, ack.length) * 1e6).toFixed(0)}`).join(', '));
  }
  return { sessions, cpuPerCommand, relayP50: percentile(relay, 0.5), relayP99: percentile(relay, 0.99),
    ackP50: percentile(ack, 0.5), ackP99: percentile(ack, 0.99), samples: ack.length, sent, lost };
}

// Offered rates in steps; each step's figures are from the answers that came.
async function throughput(gens, sessions, pids) {
  const most = PER_PHONE * sessions;
  const steps = [5000, 7500, 10000, 15000, 20000, 25000, 30000, 35000, 40000, 45000, 50000, 60000, 70000,
    80000, 100000, 120000, 140000, 160000, 175000]
    .filter((r) => r <= most);
  const results = [];
  for (const rate of steps) {
    const genPids = gens.map((g) => g.proc.pid);
    const before = { target: cpuSeconds(pids), gens: gens.map((g) => cpuSeconds([g.proc.pid])),
      targetKernel: cpuSeconds(pids, true), gensKernel: cpuSeconds(genPids, true) };
    const t0 = process.hrtime.bigint();
    const runs = (await all(gens, `run ${rate / gens.length} ${STEP_SECONDS} 0`)).map((l) => JSON.parse(l));
    const wall = Number(process.hrtime.bigint() - t0) / 1e9;
    const acked = runs.reduce((n, r) => n + r.acked, 0);
    const sent = runs.reduce((n, r) => n + r.sent, 0);
    const rejected = runs.reduce((n, r) => n + r.rejected, 0);
    const reasons = {};
    for (const r of runs) for (const [why, n] of Object.entries(r.rejectedFor)) reasons[why] = (reasons[why] ?? 0) + n;
    const skipped = runs.reduce((n, r) => n + r.skipped, 0);
    // From the first command to the last answer: a backlog answered after the
    // sending ended counts at the rate it was answered.
    const seconds = Math.max(...runs.map((r) => r.answered));
    const targetSeconds = cpuSeconds(pids) - before.target;
    const step = {
      offered: rate,
      achieved: Math.round(acked / seconds),
      rejected, skipped,
      targetCpu: targetSeconds / wall,
      targetPerCommand: targetSeconds / Math.max(1, acked) * 1e6,  // µs
      generatorCpu: gens.reduce((s, g, i) => s + cpuSeconds([g.proc.pid]) - before.gens[i], 0) / wall,
      // Kernel CPU per acknowledged command (µs): what each side's sockets
      // cost it (on loopback a send also does the receiving side's work).
      targetKernel: (cpuSeconds(pids, true) - before.targetKernel) / Math.max(1, acked) * 1e6,
      generatorKernel: (cpuSeconds(genPids, true) - before.gensKernel) / Math.max(1, acked) * 1e6,
    };
    results.push(step);
    const why = rejected ? ` (${Object.entries(reasons).map(([w, n]) => `${w} ${n}`).join(', ')})` : '';
    console.error(`  offered ${rate}/s: sent ${sent}, acknowledged ${step.achieved}/s, rejected ${rejected}${why}, ` +
      `skipped ${skipped}, target CPU ${(step.targetCpu * 100).toFixed(0)}%, ` +
      `generators ${(step.generatorCpu * 100).toFixed(0)}%`);
    // Two steps short of what was offered: the target (or the machine) is saturated.
    if (results.length >= 2 && results.slice(-2).every((x) => x.achieved < 0.95 * x.offered)) break;
  }
  const sustained = results.filter((s) => s.achieved >= 0.95 * s.offered && s.rejected === 0);
  const peak = results.reduce((a, b) => (b.achieved > (a?.achieved ?? -1) ? b : a), undefined);
  return { best: sustained[sustained.length - 1], peak, last: results[results.length - 1] };
}

// What Redis has done since it started: the commands it processed (those
// that scripts call included) and the scripts it ran; undefined for a
// target without Redis.
function redisCommands(port) {
  if (!port) return Promise.resolve(undefined);
  return new Promise((resolve, reject) => {
    let text = '';
    const c = net.connect(port, '127.0.0.1', () => c.write('INFO all\r\n'));
    c.on('data', (d) => {
      text += d;
      // A bulk string: $LENGTH, then the text.
      const head = /^\$(\d+)\r\n/.exec(text);
      if (!head || Buffer.byteLength(text) < head[0].length + Number(head[1])) return;
      c.destroy();
      const calls = (name) => Number((new RegExp(`cmdstat_${name}:calls=(\\d+)`).exec(text) || [0, 0])[1]);
      resolve({ processed: Number(/total_commands_processed:(\d+)/.exec(text)[1]),
        scripts: calls('evalsha') + calls('eval') });
    });
    c.on('error', reject);
  });
}

async function measure(name) {
  const procs = new Processes();
  try {
    return await drive(name, procs, await targets[name](procs));
  } finally {
    await procs.stop();
  }
}

async function drive(name, procs, ports) {
  const pids = procs.pids;
  const names = procs.names;
  await sleep(500);
  const r = { name, rss: {} };
  r.rss[0] = rssKiB(pids);
  const each = Math.floor(ADDRESSES / GENERATORS);  // source addresses per generator, from 127.0.0.10 on
  const gens = Array.from({ length: GENERATORS }, (_, i) => new Generator(ports, 10 + i * each, each));
  const small = Math.min(1000, SESSIONS);
  console.error(`${name}: opening ${small} sessions`);
  let opened = await open(gens, small);
  await sleep(1000);
  r.rss[small] = rssKiB(pids);
  r.small = await latency(gens, opened.sessions, pids, names);
  console.error(`${name}: opening up to ${SESSIONS} sessions`);
  opened = await open(gens, SESSIONS - opened.sessions);
  r.failed = opened.failed;
  await sleep(1000);
  r.rss[opened.sessions] = rssKiB(pids);
  // Redis's own work: while every session idles, and for each command.
  const idleSeconds = 5;
  const idleFrom = await redisCommands(ports.redisPort);
  await sleep(idleSeconds * 1000);
  const idleTo = await redisCommands(ports.redisPort);
  r.large = await latency(gens, opened.sessions, pids, names);
  const busyTo = await redisCommands(ports.redisPort);
  if (idleFrom !== undefined) {
    const per = (from, to, n) => ({ processed: (to.processed - from.processed) / n,
      scripts: (to.scripts - from.scripts) / n });
    r.redisIdle = per(idleFrom, idleTo, idleSeconds * opened.sessions);
    r.redisPerCommand = per(idleTo, busyTo, r.large.sent - r.large.lost);
  }
  r.sessions = opened.sessions;
  console.error(`${name}: throughput over ${opened.sessions} sessions`);
  r.throughput = await throughput(gens, opened.sessions, pids);
  gens.forEach((g) => g.quit());
  return r;
}

const loadAtStart = os.loadavg()[0];
const results = [];
const chosen = process.env.TARGETS ? process.env.TARGETS.split(',') : Object.keys(targets);
for (const name of chosen) if (!targets[name]) throw new Error(`no target ${name}`);
for (let round = 0; round < ROUNDS; round++) {
  for (const name of chosen) results.push(await measure(name));
}

// One column per target and round, one row per figure.
const ms2 = (a, b) => `${ms(a)} / ${ms(b)}`;
const pct = (x) => `${(x * 100).toFixed(0)}%`;
const figures = [
  ['paired sessions (small)', (r) => `${r.small.sessions}`],
  ['phone -> presenter p50 / p99 ms', (r) => ms2(r.small.relayP50, r.small.relayP99)],
  ['phone -> ack p50 / p99 ms', (r) => ms2(r.small.ackP50, r.small.ackP99)],
  ['commands not acknowledged / sent', (r) => `${r.small.lost} / ${r.small.sent}`],
  ['paired sessions (large)', (r) => `${r.large.sessions}`],
  ['phone -> presenter p50 / p99 ms ', (r) => ms2(r.large.relayP50, r.large.relayP99)],
  ['phone -> ack p50 / p99 ms ', (r) => ms2(r.large.ackP50, r.large.ackP99)],
  ['commands not acknowledged / sent ', (r) => `${r.large.lost} / ${r.large.sent}`],
  ['target CPU µs per command (modest rate), all processes', (r) => r.large.cpuPerCommand.toFixed(0)],
  ['sustained commands/s', (r) => (r.throughput.best ? `${r.throughput.best.achieved}` : '-')],
  ['peak commands/s', (r) => (r.throughput.peak ? `${r.throughput.peak.achieved}` : '-')],
  ['target CPU at peak (one core = 100%), all processes', (r) => (r.throughput.peak ? pct(r.throughput.peak.targetCpu) : '-')],
  ['target CPU µs per command at peak, all processes', (r) => (r.throughput.peak
    ? r.throughput.peak.targetPerCommand.toFixed(0) : '-')],
  ['load generators\' CPU at peak', (r) => (r.throughput.peak ? pct(r.throughput.peak.generatorCpu) : '-')],
  ['kernel CPU µs per command at peak: target / generators', (r) => (r.throughput.peak
    ? `${r.throughput.peak.targetKernel.toFixed(1)} / ${r.throughput.peak.generatorKernel.toFixed(1)}` : '-')],
  ['ceiling from kernel time alone, commands/s', (r) => (r.throughput.peak
    ? `${Math.round(CORES * 1e6 / (r.throughput.peak.targetKernel + r.throughput.peak.generatorKernel))}` : '-')],
  ['Redis scripts / commands per relayed command', (r) => (r.redisPerCommand === undefined ? '-'
    : `${r.redisPerCommand.scripts.toFixed(2)} / ${r.redisPerCommand.processed.toFixed(2)}`)],
  ['Redis scripts / commands per idle session per second', (r) => (r.redisIdle === undefined ? '-'
    : `${r.redisIdle.scripts.toFixed(5)} / ${r.redisIdle.processed.toFixed(5)}`)],
  ['RSS idle MiB, all processes', (r) => (r.rss[0] / 1024).toFixed(1)],
  ['RSS MiB (small / large), all processes', (r) => [r.small.sessions, r.large.sessions]
    .map((n) => (r.rss[n] / 1024).toFixed(1)).join(' / ')],
  ['RSS KiB per session (small / large), all processes', (r) => [r.small.sessions, r.large.sessions]
    .map((n) => ((r.rss[n] - r.rss[0]) / n).toFixed(1)).join(' / ')],
];
const head = ['', ...results.map((r) => r.name)];
const rows = figures.map(([label, value]) => [label.trim(), ...results.map(value)]);
const widths = head.map((h, i) => Math.max(h.length, ...rows.map((r) => r[i].length)));
const line = (cells) => '| ' + cells.map((c, i) => c.padEnd(widths[i])).join(' | ') + ' |';
console.log(line(head));
console.log('|' + widths.map((w) => '-'.repeat(w + 2)).join('|') + '|');
for (const r of rows) console.log(line(r));
console.log(`\nLatency at ${LATENCY_RATE} commands/s in all for ${LATENCY_SECONDS} s (not ` +
  `acknowledged: refused, or no answer within 3 s of the run's end); CPU µs/cmd: ` +
  `the target's CPU time per acknowledged command in that run at the larger count; sustained: the ` +
  `highest offered rate (steps of ${STEP_SECONDS} s, at most ${PER_PHONE}/s per phone) of which ` +
  `95% was acknowledged, none refused, counted from the first command to the last answer; peak: the most acknowledged a second in any step, with ` +
  `the target's and the generators' CPU (share of one core) during that step; ceiling: ` +
  `the rate at which the kernel's time per command alone (target and generators, at the ` +
  `peak) would fill every core: about the most that target could reach here with the same ` +
  `system calls and no time at all in user space; RSS per ` +
  `session is (RSS - idle RSS) / sessions. A target's CPU and RSS are those of all its ` +
  `processes summed: for clicker-service x2 redis, both instances and redis-server.`);
for (const r of results) {
  const last = r.throughput.last;
  if (r.failed) console.log(`${r.name}: ${r.failed} sessions failed to open`);
  if (last && last !== r.throughput.best) {
    console.log(`${r.name}: at ${last.offered}/s offered, ${last.achieved}/s acknowledged ` +
      `(target CPU ${(last.targetCpu * 100).toFixed(0)}%, generators ${(last.generatorCpu * 100).toFixed(0)}%)`);
  }
}
console.log(`${CORES} cores, ${GENERATORS} load generators; load average ${loadAtStart.toFixed(1)} at the start, ` +
  `${os.loadavg()[0].toFixed(1)} at the end (other work on the machine skews every figure).`);
