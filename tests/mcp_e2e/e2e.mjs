// `qel mcp` driven by the official MCP client, which checks every answer
// against the protocol's schema and each tool's outputSchema.
//
//   node e2e.mjs CASE     (CASE: one of the names in `cases` below)
//
// QEL_MCP_COMMAND: the server's command as a JSON array, e.g.
//   ["/path/qel"] or ["/usr/lib/wine/wine64", "Z:/path/qel.exe"]
// QEL_MCP_SDK_DIR: where scripts/setup-mcp-e2e.sh installed the client.
// Exits 77 (skipped) when the client is not installed.

import { execFile, spawn } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';
import assert from 'node:assert/strict';

const sdkDir = process.env.QEL_MCP_SDK_DIR ?? '';
const sdkRoot = join(sdkDir, 'node_modules/@modelcontextprotocol/sdk/dist/esm');
if (!sdkDir || !existsSync(sdkRoot)) {
  console.log(`skip: the MCP client is not installed in "${sdkDir}" (run scripts/setup-mcp-e2e.sh)`);
  process.exit(77);
}
const sdk = async (path) => import(pathToFileURL(join(sdkRoot, path)).href);
const { Client } = await sdk('client/index.js');
const { StdioClientTransport } = await sdk('client/stdio.js');
const { LoggingMessageNotificationSchema, ResourceUpdatedNotificationSchema } = await sdk('types.js');

const [command, ...commandArgs] = JSON.parse(process.env.QEL_MCP_COMMAND ?? '[]');
assert.ok(command, 'QEL_MCP_COMMAND is not set');
// Wine starts a program in seconds, not milliseconds.
const patience = Number(process.env.QEL_MCP_PATIENCE ?? '1');
const home = mkdtempSync(join(tmpdir(), 'qel-mcp-e2e-'));
const env = { ...process.env, QEL_HOME: home };
const clients = [];

async function server(owl, logged = [], more_env = {}) {
  const client = new Client({ name: 'qel-e2e', version: '1.0.0' });
  client.setNotificationHandler(LoggingMessageNotificationSchema, (n) => logged.push(n.params));
  const transport = new StdioClientTransport({
    command,
    args: [...commandArgs, 'mcp', '--owl', owl],
    env: { ...env, ...more_env },
    stderr: 'inherit',
  });
  await client.connect(transport, { timeout: 30000 * patience });
  clients.push(client);
  await client.listTools();  // the client keeps each tool's outputSchema from here
  return client;
}

async function call(client, name, args = {}, options = {}) {
  const result = await client.callTool({ name, arguments: args }, undefined,
                                       { timeout: 300000 + 60000 * patience, ...options });
  assert.ok(!result.isError, `${name} failed: ${JSON.stringify(result.content)}`);
  assert.deepEqual(JSON.parse(result.content[0].text), result.structuredContent);
  return result.structuredContent;
}

const bodies = (result) => result.messages.map((m) => m.body);

// Runs `qel ARGS...` to its end, with `input` on its standard input: its
// exit status and standard output.
function qel(args, input = '') {
  return new Promise((resolve) => {
    const child = execFile(command, [...commandArgs, ...args], { env, maxBuffer: 1 << 28 },
                           (error, stdout) => resolve({ status: error ? (error.code ?? 1) : 0, stdout }));
    child.stdin.on('error', () => {});  // a command that reads no input may be gone
    child.stdin.end(input);
  });
}

// `senders` processes each run `qel send` `per` times in turn, to `owl`:
// the bodies of the sends that exited 0, which were acknowledged.
async function send_many(owl, senders, per, tag = '') {
  const acknowledged = [];
  await Promise.all(Array.from({ length: senders }, async (_, s) => {
    for (let i = 0; i < per; i++) {
      const body = `${tag}s${s}-${i}`;
      if ((await qel(['send', '--from', 'sender', owl, body])).status === 0) acknowledged.push(body);
    }
  }));
  return acknowledged;
}

// Every acknowledged body received exactly once.
function exactly_once(acknowledged, received) {
  const counts = new Map();
  for (const body of received) counts.set(body, (counts.get(body) ?? 0) + 1);
  const twice = [...counts].filter(([, n]) => n > 1).map(([body]) => body);
  const lost = acknowledged.filter((body) => !counts.has(body));
  assert.deepEqual({ twice: twice.length, lost: lost.length },
                   { twice: 0, lost: 0 }, `shown twice: ${twice.slice(0, 5)}; lost: ${lost.slice(0, 5)}`);
  assert.equal(received.length, acknowledged.length);
}

// Takes with wait_for_messages until `done()` and then until nothing is left.
async function drain_with_waits(client, received, done) {
  for (;;) {
    const finished = done();
    const got = await call(client, 'wait_for_messages', { timeout_seconds: 1, limit: 7 });
    received.push(...bodies(got));
    if (finished && got.messages.length === 0) return;
  }
}

// Answered once every earlier request to the same server has been read.
const settled = (client) => client.ping();

function eventually(what, check, ms = 20000 * patience) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`timed out waiting for ${what}`)), ms);
    check(() => {
      clearTimeout(timer);
      resolve();
    });
  });
}

const cases = {
  async live_send_wakes_a_pending_wait() {
    const a = await server('a');
    const b = await server('b');
    const init = b.getServerVersion();
    assert.equal(init.name, 'qel');
    assert.match(b.getInstructions(), /wait_for_messages/);
    const waiting = call(b, 'wait_for_messages', { timeout_seconds: Math.min(300, 60 * patience) });
    await settled(b);
    const sent = await call(a, 'send_message', { to: 'b', body: 'hello, live' });
    assert.equal(sent.route, 'live');
    assert.match(sent.address, /^127\.0\.0\.1:\d+$/);
    assert.equal(sent.id, null);
    assert.equal(sent.note, undefined);
    const got = await waiting;
    assert.deepEqual(bodies(got), ['hello, live']);
    assert.equal(got.messages[0].from, 'a');
    assert.match(got.messages[0].created_at, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$/);
    assert.equal(got.messages[0].created_at,
                 new Date(got.messages[0].created_at_epoch * 1000).toISOString().replace('.000Z', 'Z'));
    assert.deepEqual(bodies(await call(b, 'fetch_messages')), []);
  },

  async spooled_while_down_is_fetched_after_start() {
    const a = await server('a');
    const sent = await call(a, 'send_message', { to: 'b', body: 'while you were out', ttl_seconds: 3600 });
    assert.equal(sent.route, 'spool');
    assert.equal(typeof sent.id, 'number');
    const b = await server('b');
    const got = await call(b, 'fetch_messages');
    assert.deepEqual(bodies(got), ['while you were out']);
    assert.equal(got.messages[0].id, sent.id);
    assert.equal(got.messages[0].ttl_seconds, 3600);
  },

  async peek_leaves_a_message_pending() {
    const a = await server('a');
    await call(a, 'send_message', { to: 'b', body: 'look, do not take' });
    const b = await server('b');
    for (let i = 0; i < 2; i++)
      assert.deepEqual(bodies(await call(b, 'fetch_messages', { peek: true })), ['look, do not take']);
    const inbox = await b.readResource({ uri: 'qel://inbox' });
    assert.deepEqual(bodies(JSON.parse(inbox.contents[0].text)), ['look, do not take']);
    assert.deepEqual(bodies(await call(b, 'fetch_messages')), ['look, do not take']);
    assert.deepEqual(bodies(await call(b, 'fetch_messages', { peek: true })), []);
  },

  async two_servers_of_one_owl_never_get_the_same_row() {
    const a = await server('a');
    const count = 120;
    for (let i = 0; i < count; i++) await call(a, 'send_message', { to: 'c', body: `m${i}` });
    const c1 = await server('c');
    const c2 = await server('c');  // c1 holds c: this one watches the spool
    const seen = [];
    const drain = async (client) => {
      for (;;) {
        const result = await client.callTool({ name: 'fetch_messages', arguments: { limit: 7 } },
                                             undefined, { timeout: 300000 + 60000 * patience });
        if (result.isError) {
          // The other server held the reader lock past the fetch's short wait
          // (a loaded machine): nothing was taken, and the error says to try
          // again.
          assert.match(result.content[0].text, /are being read by .*nothing was taken/);
          continue;
        }
        const got = result.structuredContent;
        if (got.messages.length === 0) return;
        seen.push(...got.messages.map((m) => m.id));
      }
    };
    await Promise.all([drain(c1), drain(c2), drain(c1), drain(c2)]);
    assert.equal(seen.length, count);
    assert.equal(new Set(seen).size, count);
  },

  async a_subscription_gets_its_update() {
    const a = await server('a');
    const b = await server('b');
    const updated = eventually('notifications/resources/updated', (done) =>
      b.setNotificationHandler(ResourceUpdatedNotificationSchema, (n) => {
        assert.equal(n.params.uri, 'qel://inbox');
        done();
      }));
    const { resources } = await b.listResources();
    assert.deepEqual(resources.map((r) => r.uri), ['qel://inbox']);
    await b.subscribeResource({ uri: 'qel://inbox' });
    await call(a, 'send_message', { to: 'b', body: 'news' });
    await updated;
    assert.deepEqual(bodies(await call(b, 'fetch_messages', { peek: true })), ['news']);
  },

  async a_cancelled_wait_ends() {
    const a = await server('a');
    const b = await server('b');
    const abort = new AbortController();
    const waiting = call(b, 'wait_for_messages', { timeout_seconds: 300 }, { signal: abort.signal });
    await settled(b);
    abort.abort('no longer needed');
    await assert.rejects(waiting);
    await settled(b);  // the server read the cancellation
    // Had the cancelled wait lived on, it would take what comes now, ahead
    // of the next wait.
    await call(a, 'send_message', { to: 'b', body: 'after the cancel' });
    const next = await call(b, 'wait_for_messages', { timeout_seconds: Math.min(300, 30 * patience) });
    assert.deepEqual(bodies(next), ['after the cancel']);
  },

  async a_live_send_says_that_its_ttl_does_not_apply() {
    const a = await server('a');
    const b = await server('b');
    const sent = await call(a, 'send_message', { to: 'b', body: 'soon stale', ttl_seconds: 60 });
    assert.equal(sent.route, 'live');
    assert.equal(sent.note, 'delivered live; the TTL applies only to spooled messages');
    // The receiver stores what it took on a thread of its own: waited for.
    const got = await call(b, 'wait_for_messages', { timeout_seconds: Math.min(300, 30 * patience) });
    assert.deepEqual(bodies(got), ['soon stale']);
    assert.equal(got.messages[0].ttl_seconds, 0);
  },

  // The client gives up on waits at once or after a few milliseconds, often
  // after the server has answered, as a time-out does: the answer it drops
  // carried messages, which must come to a later call, once.
  async waits_cancelled_after_their_answer_lose_nothing() {
    const a = await server('a');
    const b = await server('b');
    const count = 200;
    const sent = [];
    const received = [];
    let cancelled = 0;
    for (let i = 0; i < count; i++) {
      sent.push(`m${i}`);
      await call(a, 'send_message', { to: 'b', body: `m${i}` });
      const abort = new AbortController();
      let settled = false;
      const waiting = call(b, 'wait_for_messages', { timeout_seconds: 5, limit: 3 }, { signal: abort.signal })
        .then((got) => received.push(...bodies(got)), () => {})
        .finally(() => { settled = true; });
      await new Promise((resolve) => setTimeout(resolve, i % 4));
      // An abort after the end would cancel what the client did read.
      if (!settled) {
        abort.abort('gave up');
        cancelled++;
      }
      await waiting;
    }
    // A send is acknowledged once its frame is written, before the receiver
    // has stored it; a fetch lets the receiver store what it had been sent
    // first, so what is not in it now was lost.
    for (;;) {
      const got = await call(b, 'fetch_messages', { limit: 1000 });
      if (got.messages.length === 0) break;
      received.push(...bodies(got));
    }
    assert.ok(cancelled > 0, 'no wait was cancelled');
    exactly_once(sent, received);
    console.log(`${cancelled} of ${count} waits cancelled`);
  },

  // The SDK's own request time-out (60 s): a wait without timeout_seconds
  // ends before it, with an empty list, for every one of several at once.
  async a_default_wait_ends_before_the_clients_time_out() {
    const b = await server('b');
    const started = Date.now();
    const results = await Promise.all(Array.from({ length: 20 }, () =>
      b.callTool({ name: 'wait_for_messages', arguments: {} })));
    const seconds = (Date.now() - started) / 1000;
    for (const result of results) assert.deepEqual(result.structuredContent, { messages: [] });
    assert.ok(seconds >= 44 && seconds < 55, `the waits took ${seconds} s`);
  },

  // qel mcp and qel recv, run again and again, take from one owl while 8
  // senders send to it: each acknowledged message shown once by one of them.
  async qel_recv_beside_it_shows_nothing_twice() {
    const c = await server('c');
    const per = patience > 1 ? 25 : 250;
    let sending = true;
    const received = [];
    let printed = 0;
    const recv_loop = (async () => {
      for (let finished = false; !finished;) {
        finished = !sending;
        const { status, stdout } = await qel(['recv', '--json', '--limit', '5', 'c']);
        assert.equal(status, 0, 'qel recv failed');
        const shown = stdout.split('\n').filter((l) => l).map((l) => JSON.parse(l).body);
        received.push(...shown);
        printed += shown.length;
      }
    })();
    const mcp_loop = drain_with_waits(c, received, () => !sending);
    const acknowledged = await send_many('c', 8, per);
    sending = false;
    await Promise.all([recv_loop, mcp_loop]);
    exactly_once(acknowledged, received);
    console.log(`${printed} shown by qel recv, ${received.length - printed} by qel mcp`);
  },

  // Two servers of one owl, the one receiving and the other watching, both
  // waiting while 8 senders send.
  async a_second_server_beside_it_shows_nothing_twice() {
    const c1 = await server('c');
    const c2 = await server('c');
    let sending = true;
    const first = [];
    const second = [];
    const loops = [drain_with_waits(c1, first, () => !sending), drain_with_waits(c2, second, () => !sending)];
    const acknowledged = await send_many('c', 8, patience > 1 ? 25 : 250);
    sending = false;
    await Promise.all(loops);
    exactly_once(acknowledged, [...first, ...second]);
    console.log(`${first.length} shown by the receiving server, ${second.length} by the watching one`);
  },

  // qel hook, as a host runs it on each prompt, beside qel mcp.
  async qel_hook_beside_it_shows_nothing_twice() {
    const c = await server('c');
    let sending = true;
    const received = [];
    const input = JSON.stringify({ hook_event_name: 'UserPromptSubmit', session_id: 's', cwd: home });
    let hooked = 0;
    const hook_loop = (async () => {
      for (let finished = false; !finished;) {
        finished = !sending;
        const { status, stdout } = await qel(['hook', '--owl', 'c'], input);
        assert.equal(status, 0, 'qel hook failed');
        if (!stdout) continue;
        const context = JSON.parse(stdout).hookSpecificOutput.additionalContext;
        for (const [, , body] of context.matchAll(/<(qel-message-[0-9a-f]+) [^>]*>\n([\s\S]*?)\n<\/\1>/g)) {
          received.push(body);
          hooked++;
        }
      }
    })();
    const mcp_loop = drain_with_waits(c, received, () => !sending);
    const acknowledged = await send_many('c', 8, patience > 1 ? 25 : 250);
    sending = false;
    await Promise.all([hook_loop, mcp_loop]);
    exactly_once(acknowledged, received);
    console.log(`${hooked} shown by qel hook, ${received.length - hooked} by qel mcp`);
  },

  // recv --follow holds the owl and its reader lock; a qel mcp beside it
  // watches and takes nothing until recv --follow has stopped.
  async recv_follow_beside_it_shows_nothing_twice() {
    const follower = spawn(command, [...commandArgs, 'recv', '--follow', '--json', 'c'],
                           { env, stdio: ['ignore', 'pipe', 'inherit'] });
    const received = [];
    let rest = '';
    follower.stdout.on('data', (chunk) => {
      const lines = (rest + chunk).split('\n');
      rest = lines.pop();
      for (const line of lines) received.push(JSON.parse(line).body);
    });
    const ended = new Promise((resolve) => follower.on('exit', resolve));
    await eventually('recv --follow registered', (done) => {
      const look = async () => {
        const { stdout } = await qel(['status', '--json']);
        if (/"receiver":\{"state":"live"/.test(stdout)) return done();
        setTimeout(look, 50);
      };
      look();
    });
    const logged = [];
    const c = await server('c', logged);
    const { server: watcher } = await call(c, 'list_owls');
    assert.equal(watcher.receiving, false);
    assert.match(watcher.watching_because, /already registered by the running process/);
    await eventually('the log notification', (done) => {
      const look = () => (logged.length > 0 ? done() : setTimeout(look, 20));
      look();
    });
    assert.equal(logged[0].level, 'warning');
    let sending = true;
    const mcp_loop = drain_with_waits(c, received, () => !sending);
    const acknowledged = await send_many('c', 8, patience > 1 ? 25 : 250);
    follower.kill('SIGTERM');
    await ended;
    const followed = received.length;
    // Then the lock is free, and qel mcp takes what comes.
    for (let i = 0; i < 20; i++) {
      assert.equal((await qel(['send', 'c', `after-${i}`])).status, 0);
      acknowledged.push(`after-${i}`);
    }
    sending = false;
    await mcp_loop;
    exactly_once(acknowledged, received);
    console.log(`${followed} shown by recv --follow, ${received.length - followed} by qel mcp`);
  },

  // A host that stops reading, and then the server killed: only rows whose
  // answer reached the pipe whole may be marked delivered; the rest stay
  // pending. Spoken to without the client, which would read everything.
  async a_killed_server_marks_only_what_it_wrote() {
    const count = patience > 1 ? 100 : 400;
    const body = 'x'.repeat(2000);
    for (let i = 0; i < count; i++)
      assert.equal((await qel(['send', 'k', `${i} ${body}`])).status, 0);
    const server = spawn(command, [...commandArgs, 'mcp', '--owl', 'k'],
                         { env, stdio: ['pipe', 'pipe', 'inherit'] });
    const ended = new Promise((resolve) => server.on('exit', resolve));
    const line = (message) => server.stdin.write(JSON.stringify({ jsonrpc: '2.0', ...message }) + '\n');
    line({ id: 0, method: 'initialize',
           params: { protocolVersion: '2025-11-25', capabilities: {}, clientInfo: { name: 'raw', version: '1' } } });
    line({ method: 'notifications/initialized' });
    for (let id = 1; id <= 40; id++)
      line({ id, method: 'tools/call', params: { name: 'fetch_messages', arguments: { limit: 10 } } });
    await new Promise((resolve) => setTimeout(resolve, 1000 * patience));
    server.kill('SIGKILL');
    // Only now is what the pipe holds read; before the exit, on which node
    // lets unread output go.
    const chunks = [];
    server.stdout.on('data', (chunk) => chunks.push(chunk));
    await Promise.all([ended, new Promise((resolve) => server.stdout.on('end', resolve))]);
    const seen = new Set();
    for (const text of Buffer.concat(chunks).toString().split('\n').slice(0, -1)) {
      const answer = JSON.parse(text);
      for (const m of answer.result?.structuredContent?.messages ?? []) seen.add(m.body.split(' ')[0]);
    }
    const { status, stdout } = await qel(['recv', '--json', 'k']);
    assert.equal(status, 0);
    const pending = new Set(stdout.split('\n').filter((l) => l).map((l) => JSON.parse(l).body.split(' ')[0]));
    const marked = [...Array(count).keys()].map(String).filter((i) => !pending.has(i));
    const unseen = marked.filter((i) => !seen.has(i));
    assert.deepEqual(unseen, [], `${unseen.length} marked delivered that no answer carried`);
    assert.ok(seen.size < count, 'the host read everything: nothing was tested');
    console.log(`${seen.size} carried by answers written, ${marked.length} marked, ${pending.size} pending`);
  },

  // A host that writes 200 MB of requests and reads no answer: the server
  // stops reading its input once its queue is full, instead of holding
  // all of it. Its memory is read from /proc: Linux only.
  async a_host_that_reads_nothing_fills_no_memory() {
    if (!existsSync('/proc/self/status') || commandArgs.length > 0) {
      console.log('skip: no /proc to read the memory of the server from');
      process.exit(77);
    }
    // AddressSanitizer keeps freed memory in quarantine (256 MiB by
    // default): the server's resident size then tells nothing of its queue.
    if (process.env.ASAN_OPTIONS) {
      console.log('skip: a server under AddressSanitizer holds what it freed');
      process.exit(77);
    }
    const server = spawn(command, ['mcp', '--owl', 'q'], { env, stdio: ['pipe', 'pipe', 'inherit'] });
    const ended = new Promise((resolve) => server.on('exit', resolve));
    server.stdin.on('error', () => {});
    const write = (message) => server.stdin.write(JSON.stringify({ jsonrpc: '2.0', ...message }) + '\n');
    write({ id: 0, method: 'initialize',
            params: { protocolVersion: '2025-11-25', capabilities: {}, clientInfo: { name: 'raw', version: '1' } } });
    const pad = 'p'.repeat(20000);
    for (let id = 1; id <= 10000; id++) write({ id, method: 'ping', params: { pad } });
    const rss = () => Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${server.pid}/status`, 'utf8'))[1]) / 1024;
    let before = rss();
    // Until the server has read what it will read: its memory stops growing.
    for (let settled = 0; settled < 5;) {
      await new Promise((resolve) => setTimeout(resolve, 200));
      const now = rss();
      settled = now - before < 1 ? settled + 1 : 0;
      before = now;
    }
    const unread = server.stdin.writableLength;
    server.kill('SIGKILL');
    server.stdout.resume();
    await ended;
    assert.ok(unread > 100e6, `the server read all but ${unread} bytes`);
    assert.ok(before < 200, `the server holds ${before} MiB`);
    console.log(`the server holds ${before.toFixed(1)} MiB; ${(unread / 1e6).toFixed(1)} of ${(10000 * 20050 / 1e6).toFixed(1)} MB of requests left unread`);
  },

  // Input no client sends: arrays nested 1,000,000 deep where the stack
  // overflowed (a cancelled requestId, params), and a line past the bound,
  // which is read to its end and not held. Each is refused under its id
  // where it can be read, and the server answers what follows.
  async hostile_input_is_refused_and_the_server_goes_on() {
    const server = spawn(command, [...commandArgs, 'mcp', '--owl', 'h'], { env, stdio: ['pipe', 'pipe', 'inherit'] });
    const ended = new Promise((resolve) => server.on('exit', (code, signal) => resolve({ code, signal })));
    const answers = new Map();
    let buffered = '';
    let answered = () => {};
    server.stdout.setEncoding('utf8');
    server.stdout.on('data', (text) => {
      buffered += text;
      for (let end; (end = buffered.indexOf('\n')) >= 0; buffered = buffered.slice(end + 1)) {
        const message = JSON.parse(buffered.slice(0, end));
        answers.set(JSON.stringify(message.id), message);
        answered();
      }
    });
    const answer = async (id) => {
      await eventually(`the answer to ${id}`, (done) => {
        answered = () => answers.has(JSON.stringify(id)) && done();
        answered();
      }, 120000 * patience);
      return answers.get(JSON.stringify(id));
    };
    const write = (text) => new Promise((resolve) => server.stdin.write(text + '\n', resolve));
    const deep = '['.repeat(1000000) + ']'.repeat(1000000);
    await write(JSON.stringify({ jsonrpc: '2.0', id: 0, method: 'initialize',
                                 params: { protocolVersion: '2025-11-25', capabilities: {}, clientInfo: { name: 'raw', version: '1' } } }));
    await answer(0);
    await write(`{"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":${deep}}}`);
    await write(`{"jsonrpc":"2.0","id":1,"method":"ping","params":${deep}}`);
    await write(`{"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"send_message","arguments":{"to":"x","body":"b","x":${deep}}}}`);
    // Longer than the bound by a little, written in pieces as a pipe takes it.
    await write(`{"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"send_message","arguments":{"to":"x","body":"` +
                'L'.repeat(97 << 20) + '"}}}');
    await write('{"jsonrpc":"2.0","id":4,"method":"ping"}');
    for (const id of [1, 2, 3]) assert.equal((await answer(id)).error?.code, -32600, JSON.stringify(answers.get(String(id))));
    assert.deepEqual((await answer(4)).result, {});
    assert.match(answers.get('3').error.message, /longer than 100663296 bytes/);
    server.stdin.end();
    assert.deepEqual(await ended, { code: 0, signal: null });
    const { stdout } = await qel(['status', '--json']);
    assert.ok(!JSON.parse(stdout).owls.some((o) => o.id === 'x'), 'nothing was sent');
    const h = JSON.parse(stdout).owls.find((o) => o.id === 'h');
    assert.ok(!h || h.receiver.state === 'none', `its row is gone: ${JSON.stringify(h)}`);
  },

  // The server's disk fails to sync its spool (a preloaded library makes
  // fdatasync fail while a file exists), then recovers. The frames its
  // receiver took meanwhile and could not store are held for the next
  // fetch; it stops listening, so later senders spool on their own; once
  // storing works it listens and registers again, and stores the frames it
  // held as delivered. Every send that exited 0 reaches the client once.
  // (The client fetches once the disk is back: while it fails, marks that
  // wait for the disk fail too, and what they would mark stays pending.)
  async frames_it_cannot_store_reach_the_client_once() {
    if (!process.env.QEL_FAILING_SYNC || commandArgs.length > 0) {
      console.log('skip: no library to make the disk fail with');
      process.exit(77);
    }
    const failing = join(home, 'the-disk-fails');
    const asan = process.env.ASAN_OPTIONS ? `${process.env.ASAN_OPTIONS}:` : '';
    const u = await server('u', [], {
      LD_PRELOAD: process.env.QEL_FAILING_SYNC,
      QEL_FAIL_SYNC_SUFFIX: '/u/spool.db-wal',
      QEL_FAIL_SYNC_WHILE: failing,
      ASAN_OPTIONS: `${asan}verify_asan_link_order=0`,
    });
    const receiving = async () => (await call(u, 'list_owls')).server.receiving;
    const until_receiving = async (wanted) => {
      for (const end = Date.now() + 30000 * patience; (await receiving()) !== wanted;) {
        assert.ok(Date.now() < end, `still receiving: ${!wanted}`);
        await new Promise((resolve) => setTimeout(resolve, 100));
      }
    };
    assert.equal(await receiving(), true);
    const received = [];
    let unstored = 0;  // carried with id 0: held by the server, in no row
    // Until a fetch brings nothing: each lets the receiver store, or hold,
    // what it had been sent first.
    const fetch_all = async () => {
      for (let got; (got = await call(u, 'fetch_messages', { limit: 1000 })).messages.length > 0;) {
        received.push(...bodies(got));
        unstored += got.messages.filter((m) => m.id === 0).length;
      }
    };
    writeFileSync(failing, '');
    const acknowledged = await send_many('u', 4, 10);
    await until_receiving(false);
    rmSync(failing);
    await until_receiving(true);
    await fetch_all();
    assert.ok(unstored > 0, 'no frame held unstored (id 0) reached the client');
    acknowledged.push(...(await send_many('u', 4, 10, 'after-')));
    await fetch_all();
    exactly_once(acknowledged, received);
    const { stdout } = await qel(['spool', '--json', 'u']);
    const rows = stdout.split('\n').filter((l) => l).map((l) => JSON.parse(l));
    assert.equal(rows.length, acknowledged.length, 'each frame stored once');
    assert.ok(rows.every((r) => r.delivered), 'all stored as delivered');
    console.log(`${acknowledged.length} acknowledged, ${unstored} received unstored while the disk failed`);
  },

  // What the model sees of a call it got wrong, and of the tools.
  async an_argument_error_is_a_result_the_model_reads() {
    const a = await server('a');
    const wrong = await a.callTool({ name: 'send_message', arguments: { to: 'b' } });
    assert.equal(wrong.isError, true);
    assert.match(wrong.content[0].text, /body is required/);
    await assert.rejects(a.callTool({ name: 'send_everything', arguments: {} }), (e) => e.code === -32602);
    const { tools } = await a.listTools();
    const hints = Object.fromEntries(tools.map((t) => [t.name, t.annotations.readOnlyHint]));
    assert.deepEqual(hints, { send_message: false, fetch_messages: false, wait_for_messages: false,
                              peek_messages: true, read_message: false, list_owls: true });
    for (const t of tools) {
      assert.equal(typeof t.title, 'string');
      assert.equal(t.annotations.destructiveHint, false);
      assert.equal(t.annotations.openWorldHint, false);
    }
    const wait = tools.find((t) => t.name === 'wait_for_messages').inputSchema.properties.timeout_seconds;
    assert.equal(wait.default, 45);
  },

  // Answers the client could not take as one line (it closes the session
  // past 10 MiB, and each body comes twice): 20 pending bodies of 300 kB at
  // the default limit and one of 6 MB among them. Successive fetches carry
  // every medium one whole, once, and each answer's rows are marked only
  // as it comes; the 6 MB one, too large for any answer, stays pending,
  // named, and comes whole through qel recv.
  async large_answers_fit_the_client() {
    const a = await server('a');
    const medium = (i) => `${i} ${'m'.repeat(300000)}`;
    const big = `big ${'B'.repeat(6000000)}`;
    for (let i = 0; i < 20; i++) {
      await call(a, 'send_message', { to: 'b', body: medium(i) });
      if (i === 9) await call(a, 'send_message', { to: 'b', body: big });
    }
    const pending = async () =>
      JSON.parse((await qel(['status', '--json'])).stdout).owls.find((o) => o.id === 'b').pending;
    const b = await server('b');
    const received = [];
    let answers = 0;
    for (;;) {
      const before = await pending();
      const got = await call(b, 'fetch_messages');
      await settled(b);  // the answer's rows are marked once it is written
      assert.equal(await pending(), before - got.messages.length, 'marked beyond the answer');
      const named = got.too_large ?? [];
      // Named once an answer reaches it, oldest first.
      if (named.length > 0) {
        assert.deepEqual(named, [{ id: 11, from: 'a', size: big.length }]);
        assert.match(got.note, /qel recv b/);
      }
      assert.equal(got.more ?? 0, before - got.messages.length - named.length);
      if (got.messages.length === 0) {
        assert.equal(named.length, 1, 'the last answer does not name the large one');
        break;
      }
      answers++;
      received.push(...bodies(got));
    }
    assert.deepEqual(received, Array.from({ length: 20 }, (_, i) => medium(i)));
    assert.ok(answers > 1, `${answers} answer carried them all`);
    const inbox = JSON.parse((await b.readResource({ uri: 'qel://inbox' })).contents[0].text);
    assert.deepEqual(inbox.messages, []);
    assert.equal(inbox.too_large[0].id, 11);
    const { status, stdout } = await qel(['recv', '--json', 'b']);
    assert.equal(status, 0);
    assert.deepEqual(stdout.split('\n').filter((l) => l).map((l) => JSON.parse(l).body), [big]);
    console.log(`20 bodies of 300 kB in ${answers} answers; the 6 MB one left pending and named`);
  },

  // Bodies larger than an answer, read with read_message from offset 0
  // and each next_offset: put together, byte for byte the body sent; the
  // message stays pending until the answer carrying its last part.
  async a_message_larger_than_an_answer_is_read_whole_in_parts() {
    const pending = async () =>
      JSON.parse((await qel(['status', '--json'])).stdout).owls.find((o) => o.id === 'p')?.pending ?? 0;
    // Multi-byte sequences and escapes throughout, so that cuts fall in them.
    const pieces = ['é', '€', '😀', '"', '\n', 'plain text ', '\\', '\u0001'];
    const block = Array.from({ length: 4096 }, (_, i) => pieces[(i * 7 + (i >> 2)) % pieces.length]).join('');
    const text = (bytes) => {
      const whole = Math.floor(bytes / Buffer.byteLength(block));
      return block.repeat(whole) + 'x'.repeat(bytes - whole * Buffer.byteLength(block));
    };
    const sizes = [6000000, 64 << 20, 100 << 20];
    const sent = [];
    for (const size of sizes) {
      const body = text(size);
      assert.equal(Buffer.byteLength(body), size);
      assert.equal((await qel(['send', '--from', 'big', 'p'], body)).status, 0);
      sent.push(body);
    }
    const p = await server('p');
    const named = (await call(p, 'peek_messages')).too_large;
    assert.deepEqual(named.map((m) => m.size), sent.map((b) => Buffer.byteLength(b)));
    let parts = 0;
    for (const [i, { id, size }] of named.entries()) {
      const before = await pending();
      let whole = '';
      for (let offset = 0; ;) {
        const part = await call(p, 'read_message', { id, offset });
        parts++;
        assert.equal(part.offset, offset);
        assert.equal(part.size, size);
        whole += part.body;
        if (!part.truncated) break;
        await settled(p);
        assert.equal(await pending(), before, `message ${id} marked before its last part`);
        offset = part.next_offset;
      }
      await settled(p);
      assert.equal(await pending(), before - 1, `message ${id} not taken with its last part`);
      assert.ok(whole === sent[i], `message ${id} of ${size} bytes differs from what was sent`);
    }
    assert.deepEqual((await call(p, 'fetch_messages')).messages, []);
    console.log(`${sizes.join(', ')} bytes received whole in ${parts} parts`);
  },

  async list_owls_shows_both_owls_live() {
    const a = await server('a');
    await server('b');
    const tools = (await a.listTools()).tools.map((t) => t.name);
    assert.ok(tools.includes('list_owls'), `list_owls is not offered: ${tools}`);
    const { owls, server: self } = await call(a, 'list_owls');
    assert.deepEqual(self, { owl: 'a', receiving: true });
    for (const id of ['a', 'b']) {
      const owl = owls.find((o) => o.id === id);
      assert.ok(owl, `${id} is not listed: ${JSON.stringify(owls)}`);
      assert.equal(owl.live, true, JSON.stringify(owl));
      assert.equal(owl.receiver.state, 'live', JSON.stringify(owl));
    }
  },
};

const name = process.argv[2];
if (!cases[name]) {
  console.error(`unknown case "${name}"; cases: ${Object.keys(cases).join(', ')}`);
  process.exit(2);
}
let status = 0;
try {
  await cases[name]();
  console.log(`${name}: passed`);
} catch (e) {
  console.error(`${name}: failed:`, e);
  status = 1;
} finally {
  await Promise.all(clients.map((c) => c.close()));
  rmSync(home, { recursive: true, force: true });
}
process.exit(status);
