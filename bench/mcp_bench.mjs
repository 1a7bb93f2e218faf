// `qel mcp` through the official MCP client against the same work done by
// `qel send` and `qel recv --follow` processes, in one throw-away home:
//
//   node bench/mcp_bench.mjs QEL [--rounds N]
//
// - send, live: send_message to an owl whose `qel mcp` server receives,
//   against `qel send` to the same owl, started and reaped;
// - send, spooled: the same to an owl nobody receives for;
// - wake: a `qel send` process to an owl whose wait_for_messages is
//   pending, from the send's exit (the message handed over) to the wait's
//   answer, against the same to `qel recv --follow` printing it;
// - below the table, the client's own round trip (a ping), the floor under
//   every call.
// The two sides of a row take turns, round by round. QEL_MCP_SDK_DIR: where
// scripts/setup-mcp-e2e.sh installed the client.

import { spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';

const args = process.argv.slice(2);
const qel = args[0];
const roundsAt = args.indexOf('--rounds');
const rounds = roundsAt >= 0 ? Number(args[roundsAt + 1]) : 200;
if (!qel) {
  console.error('usage: node bench/mcp_bench.mjs QEL [--rounds N]');
  process.exit(2);
}
const sdkDir = process.env.QEL_MCP_SDK_DIR ?? join(process.env.XDG_CACHE_HOME || join(process.env.HOME, '.cache'), 'qel/mcp-e2e');
const sdkRoot = join(sdkDir, 'node_modules/@modelcontextprotocol/sdk/dist/esm');
const sdk = async (path) => import(pathToFileURL(join(sdkRoot, path)).href);
const { Client } = await sdk('client/index.js');
const { StdioClientTransport } = await sdk('client/stdio.js');

const home = mkdtempSync(join(tmpdir(), 'qel-mcp-bench-'));
const env = { ...process.env, QEL_HOME: home };
const clients = [];
async function server(owl) {
  const client = new Client({ name: 'qel-bench', version: '1.0.0' });
  await client.connect(new StdioClientTransport({ command: qel, args: ['mcp', '--owl', owl], env, stderr: 'ignore' }));
  await client.listTools();
  clients.push(client);
  return client;
}
const now = () => performance.now();
const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const quantile = (xs, q) => [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.floor(q * xs.length))];
function send_process(to, body) {
  const t = now();
  const r = spawnSync(qel, ['send', '--from', 'me', to, body], { env, stdio: 'ignore' });
  if (r.status !== 0) throw new Error(`qel send exited ${r.status}`);
  return now() - t;
}
async function send_mcp(client, to, body) {
  const t = now();
  const r = await client.callTool({ name: 'send_message', arguments: { to, body } });
  if (r.isError) throw new Error(JSON.stringify(r.content));
  return now() - t;
}

const body = 'x'.repeat(1341);
const me = await server('me');
const live = await server('live-owl');
const rows = [];
for (const [what, to] of [['send, live', 'live-owl'], ['send, spooled', 'spooled-owl']]) {
  const ours = [], theirs = [];
  for (let i = 0; i < rounds; i++) {
    ours.push(await send_mcp(me, to, body));
    theirs.push(send_process(to, body));
  }
  rows.push({ what, ours: median(ours), theirs: median(theirs), p90: quantile(ours, 0.9) });
}

// The floor under every call: the client's own round trip, a ping, taking
// turns with a spooled qel send as the sends above do.
const pings = [];
for (let i = 0; i < rounds; i++) {
  const t = now();
  await me.ping();
  pings.push(now() - t);
  send_process('spooled-owl', body);
}

// A wait pending in `live-owl` (drained first), woken by a qel send.
await live.callTool({ name: 'fetch_messages', arguments: { limit: 1000 } });
for (;;) {
  const r = await live.callTool({ name: 'fetch_messages', arguments: { limit: 1000 } });
  if (r.structuredContent.messages.length === 0) break;
}
function exited(child) {
  return new Promise((resolve) => child.once('exit', () => resolve(now())));
}
const wakes = [];
for (let i = 0; i < rounds; i++) {
  const waiting = live.callTool({ name: 'wait_for_messages', arguments: { timeout_seconds: 30 } })
    .then((r) => ({ at: now(), n: r.structuredContent.messages.length }));
  await live.ping();  // the wait is pending
  const sent = exited(spawn(qel, ['send', '--from', 'me', 'live-owl', `w${i}`], { env, stdio: 'ignore' }));
  const [done, answer] = await Promise.all([sent, waiting]);
  if (answer.n !== 1) throw new Error(`the wait got ${answer.n} messages`);
  wakes.push(answer.at - done);
}
// The same through qel recv --follow, timed to its printed line.
const recv = spawn(qel, ['recv', '--follow', 'recv-owl'], { env, stdio: ['ignore', 'pipe', 'pipe'] });
await new Promise((resolve) => recv.stderr.on('data', (d) => String(d).includes('listening') && resolve()));
let printed = null;
recv.stdout.on('data', () => printed && printed(now()));
const recv_wakes = [];
for (let i = 0; i < rounds; i++) {
  const seen = new Promise((resolve) => { printed = resolve; });
  const sent = exited(spawn(qel, ['send', '--from', 'me', 'recv-owl', `w${i}`], { env, stdio: 'ignore' }));
  const [done, at] = await Promise.all([sent, seen]);
  recv_wakes.push(at - done);
}
const recv_ended = new Promise((resolve) => recv.once('exit', resolve));
recv.kill('SIGTERM');
await recv_ended;
rows.push({ what: 'wake after a qel send exits', ours: median(wakes), theirs: median(recv_wakes), p90: quantile(wakes, 0.9) });

console.log(`rounds: ${rounds}; medians in ms; ours = qel mcp through the MCP client`);
console.log('| row | ours | qel send / recv --follow process | ratio | ours p90 |');
console.log('|---|---|---|---|---|');
for (const r of rows)
  console.log(`| ${r.what} | ${r.ours.toFixed(3)} | ${r.theirs.toFixed(3)} | ${(r.theirs / r.ours).toFixed(1)}x | ${r.p90.toFixed(3)} |`);
console.log(`client round trip (ping), taking turns with qel send: median ${median(pings).toFixed(3)} ms, p90 ${quantile(pings, 0.9).toFixed(3)}`);
await Promise.all(clients.map((c) => c.close()));
// The servers remove their rows as they end; the home goes after them.
rmSync(home, { recursive: true, force: true, maxRetries: 10 });
