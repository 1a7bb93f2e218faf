// qel inside the real agent hosts, Claude Code and Codex CLI, each talking to
// the scripted model of stub.mjs inside a network namespace that has only
// loopback, so that nothing leaves the machine.
//
//   node hosts.mjs HOST CASE     (HOST: claude-code, codex, both or direct)
//
// QEL_HOSTS_DIR: where scripts/setup-hosts-e2e.sh installed the hosts.
// QEL_BIN: the qel under test.
// Exits 77 (skipped) when the hosts are not installed or no network
// namespace can be made.
//
// What the hosts were seen to do with a hook's answer (Claude Code 2.1.358,
// Codex CLI 0.177.4), which bounds what `qel hook` may print:
// - Claude Code passes additionalContext of up to 10,000 characters
//   (UTF-16 units: 5,010 "é" pass whole) verbatim; a longer one is saved
//   under $HOME/.claude/projects and the model sees only its first 2 KB
//   and the file's path. A Stop hook's reason reaches the model twice: as
//   a <system-reminder> user message and as a system message "Stop hook
//   blocking error from command: ...". Both pass whole up to at least
//   50,016 characters; at 55,016 the reminder holds the 2 KB preview and
//   the path instead, and the system message 50,000 characters with the
//   middle left out.
// - Codex passes up to 10,000 bytes of UTF-8 verbatim, for additionalContext
//   and a Stop reason alike (a hook entry's "additionalContextLimit", in
//   tokens of 4 bytes, 2,500 by default, moves the bound for
//   additionalContext); beyond that the model gets a warning line, the
//   first and last 5,000 bytes or so around "…N tokens truncated…", and a
//   path under $TMPDIR/hook_outputs where the whole output was saved in a
//   file any local account can read (mode 0644 under umask 022). A Stop
//   reason arrives inside <hook_prompt ...>...</hook_prompt> with its own
//   "<", ">" and "&" written as "&lt;", "&gt;" and "&amp;" (quotes left);
//   additionalContext arrives as it was.

import { spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { networkInterfaces, tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { createInterface } from 'node:readline';
import assert from 'node:assert/strict';
import { startStub } from './stub.mjs';

const [hostName, caseName] = process.argv.slice(2);
const installDir = process.env.QEL_HOSTS_DIR ?? '';
const qelBin = process.env.QEL_BIN ?? '';
const self = fileURLToPath(import.meta.url);

let world;  // the case's directories, once made

function skip(reason) {
  console.log(`skip: ${reason}`);
  if (world) rmSync(world.root, { recursive: true, force: true });
  process.exit(77);
}

// Every child of a case is bounded; a host that hangs is killed.
const CHILD_MS = 60000;
const STUB_PORT = 18080;  // the namespace is the case's own: no one else binds here

// ---- The namespace ---------------------------------------------------------

function enterNamespace() {
  if (process.env.QEL_HOSTS_NETNS === '1') return;
  if (hostName !== 'direct' && !existsSync(join(installDir, 'node_modules/@anthropic-ai/claude-code'))) {
    skip(`the agent hosts are not installed in "${installDir}" (run scripts/setup-hosts-e2e.sh)`);
  }
  // As root a plain network namespace; otherwise one inside a user namespace.
  const tried = [];
  for (const flags of [['-n'], ['-r', '-n']]) {
    const probe = spawnSync('unshare', [...flags, 'true'], { timeout: 10000, encoding: 'utf8' });
    if (probe.status === 0) {
      const run = spawnSync('unshare', [...flags, '--', process.execPath, self, hostName, caseName], {
        stdio: 'inherit', timeout: 280000, env: { ...process.env, QEL_HOSTS_NETNS: '1' } });
      process.exit(run.status ?? 1);
    }
    tried.push(`unshare ${flags.join(' ')}: ${(probe.error?.message ?? probe.stderr).trim()}`);
  }
  skip(`no network namespace can be made here (${tried.join('; ')})`);
}

function bringUpLoopback() {
  const up = spawnSync('ip', ['link', 'set', 'lo', 'up'], { timeout: 10000, encoding: 'utf8' });
  if (up.status !== 0) skip(`loopback cannot be brought up in the namespace: ${up.error?.message ?? up.stderr}`);
  assert.deepEqual(Object.keys(networkInterfaces()), ['lo'], 'the namespace has more than loopback');
}

// ---- Processes ---------------------------------------------------------------

// Runs a child to its end within CHILD_MS. `start(child)` may write to its
// standard input (else it gets `input`, or nothing); `lines(line, child)`
// sees each line of its standard output as it comes.
function run(command, args, { env, cwd, input = '', start, lines = () => {} }) {
  return new Promise((resolve, reject) => {
    const child = spawn(command, args, { env, cwd, stdio: ['pipe', 'pipe', 'pipe'] });
    const out = [];
    let err = '';
    const timer = setTimeout(() => child.kill('SIGKILL'), CHILD_MS);
    child.stderr.on('data', (d) => { err += d; });
    createInterface({ input: child.stdout }).on('line', (line) => {
      out.push(line);
      lines(line, child);
    });
    child.on('error', reject);
    child.on('close', (code, signal) => {
      clearTimeout(timer);
      resolve({ code, signal, lines: out, stderr: err });
    });
    if (start) start(child);
    else child.stdin.end(input);
  });
}

function qelSync(ctx, args, { input } = {}) {
  const r = spawnSync(qelBin, args, { env: ctx.env, input, encoding: 'utf8', timeout: 20000 });
  assert.equal(r.status, 0, `qel ${args.join(' ')}: ${r.error?.message ?? r.stderr}`);
  return r;
}

// ---- The case's world --------------------------------------------------------

function makeWorld() {
  const root = mkdtempSync(join(tmpdir(), `qel-hosts-${hostName}-`));
  const ctx = {
    root,
    home: join(root, 'home'),
    qelHome: join(root, 'qel'),
    project: join(root, 'project'),
    codexHome: join(root, 'home', '.codex'),
    owl: 'hosts-owl',
    sessions: 0,
  };
  for (const dir of [ctx.home, ctx.project, ctx.codexHome, join(root, 'tmp')]) mkdirSync(dir, { recursive: true });
  writeFileSync(join(ctx.codexHome, 'config.toml'), CODEX_CONFIG);
  // Nothing of the caller's environment but PATH and the locale: no keys,
  // no configuration of the hosts, no qel home.
  ctx.env = {
    PATH: process.env.PATH, LANG: process.env.LANG ?? 'C.UTF-8',
    HOME: ctx.home, TMPDIR: join(root, 'tmp'), QEL_HOME: ctx.qelHome,
  };
  // A sanitized qel writes its reports where the sanitizer run looks.
  for (const name of ['ASAN_OPTIONS', 'LSAN_OPTIONS', 'UBSAN_OPTIONS']) {
    if (process.env[name]) ctx.env[name] = process.env[name];
  }
  return ctx;
}

// Every file under `dir`, by its path, with its text.
function readAll(dir, out = {}) {
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    const path = join(dir, entry.name);
    if (entry.isDirectory()) readAll(path, out);
    else out[path] = readFileSync(path, 'utf8');
  }
  return out;
}

function spoolRows(ctx, owl) {
  const r = qelSync(ctx, ['spool', '--json', owl]);
  return r.stdout.split('\n').filter(Boolean).map((l) => JSON.parse(l));
}

// Whether the row of `owl`'s spool that holds `body` is marked delivered.
function delivered(ctx, owl, body) {
  const rows = spoolRows(ctx, owl).filter((r) => r.body === body);
  assert.equal(rows.length, 1, `"${body}" is not in ${owl}'s spool once`);
  return rows[0].delivered === true;
}

function syncSettings(ctx) {
  const path = join(ctx.qelHome, 'settings.json');
  return existsSync(path) ? JSON.parse(readFileSync(path, 'utf8')).sync ?? {} : {};
}

// ---- Reading what the model saw ---------------------------------------------

function strings(value, out = []) {
  if (typeof value === 'string') out.push(value);
  else if (Array.isArray(value)) value.forEach((v) => strings(v, out));
  else if (value && typeof value === 'object') Object.values(value).forEach((v) => strings(v, out));
  return out;
}

function occurrences(request, needle) {
  let n = 0;
  for (const s of strings(request)) {
    for (let i = s.indexOf(needle); i >= 0; i = s.indexOf(needle, i + needle.length)) n++;
  }
  return n;
}

// A request resends the whole conversation, so a message shown once stays in
// every later request as often as it was first shown (one of `times`: once,
// or twice for a Stop hook's reason in Claude Code); one shown again adds to
// that. Returns the index of the first request that shows `needle`.
function shownOnce(requests, needle, times = [1]) {
  const counts = requests.map((r) => occurrences(r, needle));
  const first = counts.findIndex((c) => c > 0);
  assert.ok(first >= 0, `"${needle}" reached no request (counts ${counts})`);
  assert.ok(times.includes(counts[first]), `"${needle}" was shown more than once at first (counts ${counts})`);
  for (let i = first + 1; i < counts.length; i++) {
    assert.ok(counts[i] <= counts[first], `"${needle}" was shown again in request ${i} (counts ${counts})`);
  }
  return first;
}

// The text of a request that holds `needle`.
const textWith = (request, needle) => strings(request).find((t) => t.includes(needle)) ?? '';

// An excerpt of the text around `needle` as the model got it, for the log.
function excerpt(request, needle, before = 160, after = 160) {
  const s = textWith(request, needle);
  const i = s.indexOf(needle);
  return JSON.stringify(s.slice(Math.max(0, i - before), i + needle.length + after));
}

// The bodies of the requests a session made, each checked to be the one
// kind of request the host is expected to make.
function readRequests(log, endpoint) {
  if (!existsSync(log)) return [];
  const entries = readFileSync(log, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l));
  for (const e of entries) assert.equal(`${e.method} ${e.url}`, endpoint, 'a request the stub does not serve');
  return entries.map((e) => e.body);
}

// What a session printed, beside its requests, for a case that fails.
function keepOutput(log, result) {
  writeFileSync(log.replace(/\.jsonl$/, '.out'), result.lines.join('\n') + '\n');
  writeFileSync(log.replace(/\.jsonl$/, '.err'), result.stderr);
}

// The JSON lines a host printed, the others left out.
const events = (result) => result.lines.flatMap((l) => { try { return [JSON.parse(l)]; } catch { return []; } });

// ---- The hosts ----------------------------------------------------------------

const claudeBin = () => join(installDir, 'node_modules/@anthropic-ai/claude-code-linux-x64/claude');
const codexBin = () => join(installDir, 'node_modules/@openai/codex-linux-x64/vendor/x86_64-unknown-linux-musl/bin/codex');

const CODEX_CONFIG = `# The scripted model on loopback; nothing reaches for remote hosts.
model = "stub-model"
model_provider = "stub"
approval_policy = "never"
sandbox_mode = "danger-full-access"
check_for_update_on_startup = false

[model_providers.stub]
name = "stub"
base_url = "http://127.0.0.1:${STUB_PORT}/v1"
wire_api = "responses"
env_key = "STUB_API_KEY"

[features]
plugins = false
apps = false

[analytics]
enabled = false
`;

const hosts = {
  'claude-code': {
    // A Stop hook's reason reaches the model as a reminder and again as the
    // hook's "blocking error".
    stopShows: 2,
    shell: (command) => ({ tool: 'Bash', input: { command, description: 'run a command' } }),
    // MCP tools wait behind ToolSearch until the model asks for them by name.
    mcp: (tool, input) => [
      { tool: 'ToolSearch', input: { query: `select:mcp__qel__${tool}` } },
      { tool: `mcp__qel__${tool}`, input },
    ],
    toolNames(request) {
      return request.tools.map((t) => t.name);
    },
    // Starts qel's MCP server through `wrapper` (which is given the command
    // as its arguments) instead of directly.
    interposeMcp(ctx, wrapper) {
      const path = join(ctx.project, '.mcp.json');
      const doc = JSON.parse(readFileSync(path, 'utf8'));
      const server = doc.mcpServers.qel;
      server.args = [server.command, ...server.args];
      server.command = wrapper;
      writeFileSync(path, JSON.stringify(doc, null, 2));
    },
    setup(ctx, extra = []) {
      return qelSync(ctx, ['setup', 'claude-code', '--project', ctx.project, '--owl', ctx.owl, ...extra]);
    },
    // One `claude -p` session. With `answer`, AskUserQuestion is answered
    // with that label through the SDK's control protocol on standard input,
    // as an SDK client answers for its user.
    async session(ctx, { script, prompt = 'hello', resume, allow = [], env = {}, onTurn, answer }) {
      const log = join(ctx.root, `requests-${++ctx.sessions}.jsonl`);
      const stub = await startStub({ script, log, port: STUB_PORT, onTurn });
      // The prompt comes first: --allowedTools takes every word after it.
      const args = ['-p', ...(answer === undefined ? [prompt] : []), '--output-format', 'stream-json', '--verbose'];
      if (resume) args.push('--resume', resume);
      args.push('--allowedTools', ['mcp__qel', ...allow].join(','));
      const send = (child, o) => child.stdin.write(JSON.stringify(o) + '\n');
      let start;
      let lines;
      if (answer !== undefined) {
        args.push('--input-format', 'stream-json', '--permission-prompt-tool', 'stdio');
        start = (child) => send(child, { type: 'user', message: { role: 'user', content: prompt },
                                         parent_tool_use_id: null, session_id: '' });
        lines = (line, child) => {
          let m;
          try { m = JSON.parse(line); } catch { return; }
          if (m.type === 'control_request' && m.request.subtype === 'can_use_tool') {
            const q = m.request.input.questions?.[0]?.question;
            send(child, { type: 'control_response', response: { subtype: 'success', request_id: m.request_id,
              response: { behavior: 'allow', updatedInput: { ...m.request.input, answers: { [q]: answer } } } } });
          }
          if (m.type === 'result') child.stdin.end();
        };
      }
      const result = await run(claudeBin(), args, {
        cwd: ctx.project, start, lines,
        env: { ...ctx.env, ANTHROPIC_BASE_URL: stub.url, ANTHROPIC_API_KEY: 'dummy',
               CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: '1', ...env },
      });
      await stub.close();
      keepOutput(log, result);
      if (stub.failures.length) throw stub.failures[0];
      assert.equal(result.code, 0, `claude exited ${result.code ?? result.signal}: ${result.stderr}`);
      return { requests: readRequests(log, 'POST /v1/messages?beta=true'),
               sessionId: events(result).find((e) => e.type === 'system' && e.subtype === 'init')?.session_id };
    },
  },

  codex: {
    stopShows: 1,
    shell: (cmd) => ({ tool: 'exec_command', input: { cmd } }),
    // Codex offers each MCP server's tools as a namespace of functions.
    mcp: (tool, input) => [{ tool, namespace: 'mcp__qel', input }],
    toolNames(request) {
      return request.tools.flatMap((t) => (t.type === 'namespace' ? t.tools.map((f) => `${t.name}__${f.name}`)
                                                                 : [t.name ?? t.type]));
    },
    interposeMcp(ctx, wrapper) {
      const path = join(ctx.codexHome, 'config.toml');
      const text = readFileSync(path, 'utf8');
      const table = text.indexOf('[mcp_servers.qel]');
      assert.ok(table >= 0, `no [mcp_servers.qel] in ${text}`);
      const wrapped = text.slice(table)
        .replace(`command = ${JSON.stringify(qelBin)}`, `command = ${JSON.stringify(wrapper)}`)
        .replace('args = [', `args = [${JSON.stringify(qelBin)}, `);
      assert.notEqual(wrapped, text.slice(table), `qel's server is not started as expected: ${text}`);
      writeFileSync(path, text.slice(0, table) + wrapped);
    },
    // The user's configuration in CODEX_HOME, unless given --project.
    setup(ctx, extra = []) {
      const where = extra.includes('--project') ? [] : ['--user'];
      return qelSync(ctx, ['setup', 'codex', '--owl', ctx.owl, ...where, ...extra]);
    },
    async session(ctx, { script, prompt = 'hello', resume, env = {}, onTurn, flags = [] }) {
      const log = join(ctx.root, `requests-${++ctx.sessions}.jsonl`);
      const stub = await startStub({ script, log, port: STUB_PORT, onTurn });
      const args = ['exec', '--json', '--skip-git-repo-check', '--dangerously-bypass-hook-trust', ...flags];
      if (resume) args.push('resume', resume);
      args.push(prompt);
      const result = await run(codexBin(), args, {
        cwd: ctx.project,
        env: { ...ctx.env, CODEX_HOME: ctx.codexHome, STUB_API_KEY: 'dummy', ...env },
      });
      await stub.close();
      keepOutput(log, result);
      if (stub.failures.length) throw stub.failures[0];
      assert.equal(result.code, 0, `codex exited ${result.code ?? result.signal}: ${result.stderr}`);
      return { requests: readRequests(log, 'POST /v1/responses'),
               sessionId: events(result).find((e) => e.type === 'thread.started')?.thread_id };
    },
  },
};

// ---- The cases ------------------------------------------------------------------

const cases = {};
const nonce = () => Math.random().toString(36).slice(2, 10);
const last = (list) => list[list.length - 1];

// The sync offer's envelope exactly as the user's agent is to get it: 1,341
// bytes, the instructions' eight paragraphs between the two tags.
const OFFER_INSTRUCTIONS = [
  'Render an AskUserQuestion offering cross-machine Ostrel context sync via a private GitHub repo (`qel-agent-storage`).',
  'Before invoking AskUserQuestion, write one short pre-question line, e.g. "Cross-machine Ostrel context sync via a private GitHub repo is available."',
  'Then invoke AskUserQuestion with EXACTLY these three options (labels verbatim, do not paraphrase):',
  '  1. "Enable now" \u2014 On selection: run /ostrel-sync-setup to configure the private GitHub repo and enable sync.',
  '  2. "No, never" \u2014 On selection: the sync is marked declined; you will not be re-prompted. Acknowledge briefly ("OK, won\'t ask again.") and continue with the user\'s prior intent. (The decline is recorded automatically by the sync state machine.)',
  '  3. "Remind me in 12h" \u2014 On selection: defer the offer. Acknowledge briefly ("OK, I\'ll ask again later.") and continue. (The 12h cooldown is recorded automatically by the sync state machine.)',
  'If the user provides freeform input via AskUserQuestion\'s "Other" option, treat all continuation phrases (later / not now / ignore / stop asking) as "Remind me in 12h", and explicit refusals (no / never) as "No, never".',
  'After completing the user\'s choice, return control to whatever the user was working on before this prompt.',
].join('\n\n');
const OFFER = `<qel-ostrel-sync-prompt>\n  <instructions>\n${OFFER_INSTRUCTIONS}\n  </instructions>\n</qel-ostrel-sync-prompt>`;
assert.equal(Buffer.byteLength(OFFER), 1341);

// The question the scripted model asks after the offer, shaped as the
// AskUserQuestion input of Claude Code's sdk-tools.d.ts.
const OFFER_QUESTION = {
  questions: [{
    question: 'Enable cross-machine Ostrel context sync via a private GitHub repo?',
    header: 'Sync',
    multiSelect: false,
    options: [
      { label: 'Enable now', description: 'Run /ostrel-sync-setup to create the private repo and enable sync' },
      { label: 'No, never', description: 'Do not offer this again' },
      { label: 'Remind me in 12h', description: 'Ask again in 12 hours' },
    ],
  }],
};

function declineSync(ctx) {
  mkdirSync(ctx.qelHome, { recursive: true });
  writeFileSync(join(ctx.qelHome, 'settings.json'), '{"sync":{"state":"declined"}}\n');
}

// The RFC 3339 text of a time in whole seconds, as qel writes it.
const nowText = (ms) => new Date(Math.floor(ms / 1000) * 1000).toISOString().replace('.000Z', 'Z');

// Each answer with what it records, given the times just before and after.
const TWELVE_HOURS = 12 * 3600 * 1000;
const declined = (sync) => assert.equal(sync.state, 'declined', JSON.stringify(sync));
const remindLater = (sync, before, after) => {
  assert.equal(sync.state, 'remind-later', JSON.stringify(sync));
  assert.ok(nowText(before + TWELVE_HOURS) <= sync.remind_after_ts &&
            sync.remind_after_ts <= nowText(after + TWELVE_HOURS),
            `remind_after_ts ${sync.remind_after_ts} is not 12 h after the answer`);
};
const ANSWERS = [
  ['No, never', declined],
  ['Remind me in 12h', remindLater],
  // The state changes only once setup succeeds.
  ['Enable now', (sync, before, after) => {
    assert.equal(sync.state ?? 'unset', 'unset', JSON.stringify(sync));
    assert.ok(nowText(before) <= sync.acked_ts && sync.acked_ts <= nowText(after), JSON.stringify(sync));
  }],
  // Typed into "Other" instead of choosing.
  ['not now', remindLater],
  ['never', declined],
];

// Waits, looking every 50 ms within `ms`, until `check()` is true.
async function eventually(what, check, ms = 20000) {
  const end = Date.now() + ms;
  while (!check()) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// 1. A message spooled while no one receives reaches the first request
// once, is delivered, and is not shown anew in the session's next prompt.
cases.spooled_message_reaches_the_first_request_once = async (ctx, host) => {
  host.setup(ctx);
  // Markup, quotes, a line feed and letters beyond ASCII reach the model as
  // they were sent.
  const body = `spooled before the session: <b>"fish" & chips</b>\n\u00e9t\u00e9 \u2713 ${nonce()}`;
  qelSync(ctx, ['send', '--from', 'peer-owl', ctx.owl], { input: body });
  assert.ok(!delivered(ctx, ctx.owl, body));
  const first = await host.session(ctx, { script: [{ text: 'first turn' }] });
  assert.equal(shownOnce(first.requests, body), 0, 'the message is not in the first request');
  console.log('the first request:', excerpt(first.requests[0], body));
  assert.ok(delivered(ctx, ctx.owl, body), 'the message is still pending');
  const second = await host.session(ctx, { script: [{ text: 'second turn' }], resume: first.sessionId,
                                           prompt: 'and now?' });
  assert.ok(second.requests.length > 0);
  const shown = occurrences(last(first.requests), body);
  for (const [i, r] of second.requests.entries()) {
    assert.ok(occurrences(r, 'and now?') > 0, `request ${i} is not of the resumed session`);
    assert.equal(occurrences(r, body), shown, `the resumed session's request ${i} shows the message anew`);
  }
};

// 2. A message sent by a tool in the middle of a turn reaches the model
// after the tool, once: at PostToolUse, or through the Stop block when the
// owl's MCP server, which takes the live send, stored it only after the
// PostToolUse hook had looked.
cases.message_sent_by_a_tool_reaches_the_turn_once = async (ctx, host) => {
  host.setup(ctx);
  const body = `sent by a tool mid-turn ${nonce()}`;
  // From a file, so that the tool call itself does not carry the text.
  const file = join(ctx.root, 'body.txt');
  writeFileSync(file, body);
  const { requests } = await host.session(ctx, { allow: ['Bash'], script: [
    host.shell(`'${qelBin}' send --from peer-owl ${ctx.owl} < '${file}'`),
    { text: 'after the tool' },
  ] });
  const first = shownOnce(requests, body, [1, host.stopShows]);
  assert.ok(first >= 1, 'the message is shown before the tool ran');
  assert.ok(delivered(ctx, ctx.owl, body), 'the message is still pending');
  console.log(`request ${first} of ${requests.length}:`, excerpt(requests[first], body));
};

// 2b. A message that is pending when the model has written its last answer
// reaches it through the Stop hook's block, and the turn then ends.
cases.message_at_the_end_of_a_turn_reaches_it_through_stop = async (ctx, host) => {
  host.setup(ctx);
  const body = `arrived at the end of the turn ${nonce()}`;
  let sent = false;
  const { requests } = await host.session(ctx, {
    script: [{ text: 'all finished' }],
    onTurn: async (turn) => {
      if (turn.text === 'all finished' && !sent) {
        // Taken live by the owl's MCP server, which stores it just after.
        qelSync(ctx, ['send', '--from', 'peer-owl', ctx.owl, body]);
        await eventually('the message in the spool', () => spoolRows(ctx, ctx.owl).some((r) => r.body === body));
        sent = true;
      }
    },
  });
  const first = shownOnce(requests, body, [host.stopShows]);
  assert.ok(first >= 1);
  assert.equal(first, requests.length - 1, 'the turn did not end after the blocked stop');
  assert.ok(delivered(ctx, ctx.owl, body), 'the message is still pending');
  console.log(`request ${first} of ${requests.length}:`, excerpt(requests[first], body));
};

// 2c. A backlog larger than what a host passes of one hook's answer comes in
// parts, one a hook, each part whole within the host's bound: every message
// is shown once, none cut, saved aside or left behind.
cases.a_backlog_comes_whole_within_the_hosts_bound = async (ctx, host) => {
  host.setup(ctx);
  declineSync(ctx);
  const tag = nonce();
  const bodies = Array.from({ length: 40 }, (_, i) => `backlog ${i} ${tag} ${'x'.repeat(560)}`);
  for (const body of bodies) qelSync(ctx, ['send', '--from', 'peer-owl', ctx.owl], { input: body });
  const { requests } = await host.session(ctx, { allow: ['Bash'], script: [
    host.shell('true'), host.shell('true'), host.shell('true'), { text: 'read them all' },
  ] });
  assert.ok(occurrences(requests[0], `backlog ${bodies.length - 1} ${tag}`) === 0,
            'the whole backlog came at once: it is not larger than one answer');
  for (const r of requests) {
    for (const mark of ['persisted-output', 'tokens truncated', 'hook_outputs']) {
      assert.equal(occurrences(r, mark), 0, `the host cut or saved aside a hook's answer ("${mark}")`);
    }
  }
  for (const body of bodies) {
    shownOnce(requests, body, [1, host.stopShows]);
    assert.ok(delivered(ctx, ctx.owl, body), `"${body.slice(0, 20)}" is still pending`);
  }
};

// 3. At session start with the sync state unset and gh at hand, the offer's
// envelope reaches the model byte for byte; once declined, it does not.
cases.sync_offer_reaches_session_start_unless_declined = async (ctx, host) => {
  const gh = spawnSync('gh', ['--version'], { env: ctx.env, timeout: 10000 });
  if (gh.status !== 0) skip('gh is not installed (the offer needs it)');
  host.setup(ctx);
  const offered = await host.session(ctx, { script: [{ text: 'hello' }] });
  assert.equal(shownOnce(offered.requests, OFFER), 0, 'the offer is not in the first request');
  console.log('the first request:', excerpt(offered.requests[0], OFFER, 160, 0), '...');
  assert.equal(syncSettings(ctx).state, 'unset');
  assert.ok(syncSettings(ctx).last_prompted_ts, 'the offer\'s time is not recorded');

  declineSync(ctx);
  const declined = await host.session(ctx, { script: [{ text: 'hello again' }] });
  assert.ok(declined.requests.length > 0);
  for (const r of declined.requests) assert.equal(occurrences(r, '<qel-ostrel-sync-prompt>'), 0);
};

// 4a. The model sends through the host's MCP client; the row is in the
// recipient's spool.
cases.mcp_send_message_reaches_the_spool = async (ctx, host) => {
  host.setup(ctx);
  const body = `sent through the host's MCP ${nonce()}`;
  const { requests } = await host.session(ctx, {
    script: [...host.mcp('send_message', { to: 'peer-owl', body }), { text: 'sent' }],
  });
  const rows = spoolRows(ctx, 'peer-owl');
  assert.deepEqual(rows.map((r) => [r.from, r.body]), [[ctx.owl, body]]);
  // The tool's answer names the row.
  assert.ok(occurrences(last(requests), `"id":${rows[0].id}`) > 0, 'the tool result does not name the row');
};

// 4b. A wait_for_messages that a send from outside wakes puts the message
// into the next request, and no hook shows it a second time.
cases.mcp_wait_is_woken_by_a_send = async (ctx, host) => {
  host.setup(ctx);
  // What the host writes to qel's MCP server, copied to a file, tells when
  // the wait has been asked for.
  const wrapper = join(ctx.root, 'mcp-tee');
  const copy = join(ctx.root, 'mcp-input.jsonl');
  writeFileSync(wrapper, `#!/bin/sh\ntee -a '${copy}' | "$@"\n`, { mode: 0o755 });
  host.interposeMcp(ctx, wrapper);
  const body = `woke the wait ${nonce()}`;
  const waitAsked = () => existsSync(copy) && readFileSync(copy, 'utf8').split('\n')
    .some((l) => l.includes('"tools/call"') && l.includes('wait_for_messages'));
  let sender;
  let waitServed = -1;
  const { requests } = await host.session(ctx, {
    script: [...host.mcp('wait_for_messages', { timeout_seconds: 30 }), { text: 'got it' }],
    onTurn: async (turn, _request, index) => {
      if (turn.tool?.endsWith('wait_for_messages')) {
        waitServed = index;
        sender = (async () => {
          await eventually('the wait to reach qel mcp', waitAsked);
          qelSync(ctx, ['send', '--from', 'peer-owl', ctx.owl, body]);
        })();
      }
    },
  });
  assert.ok(sender, 'the model\'s wait was not served');
  await sender;
  const first = shownOnce(requests, body);
  assert.equal(first, waitServed + 1, 'the message did not reach the request after the wait');
  assert.ok(delivered(ctx, ctx.owl, body), 'the message is still pending');
};

// 5. The user's answer to the offer, as the host hands it to the
// PostToolUse hook, is recorded: "No, never" declines, "Remind me in 12h"
// defers by 12 hours.
const answerInput = (ctx, label) => JSON.stringify({
  session_id: 'a-session', transcript_path: join(ctx.root, 'transcript.jsonl'), cwd: ctx.project,
  hook_event_name: 'PostToolUse', tool_name: 'AskUserQuestion',
  tool_input: OFFER_QUESTION,
  tool_response: { ...OFFER_QUESTION, answers: { [OFFER_QUESTION.questions[0].question]: label } },
  tool_use_id: 'toolu_1',
});

cases.answer_fed_to_qel_hook_is_recorded = async (ctx) => {
  for (const [label, check] of ANSWERS) {
    rmSync(ctx.qelHome, { recursive: true, force: true });
    const before = Date.now();
    const r = qelSync(ctx, ['hook', '--owl', ctx.owl], { input: answerInput(ctx, label) });
    check(syncSettings(ctx), before, Date.now());
    assert.equal(r.stderr, '', `qel hook: ${r.stderr}`);
  }
};

// 5 in the host: the offer at session start, the model asks, the user
// answers through the host, and the next session offers nothing.
cases.answer_in_the_host_is_recorded = async (ctx, host) => {
  const gh = spawnSync('gh', ['--version'], { env: ctx.env, timeout: 10000 });
  if (gh.status !== 0) skip('gh is not installed (the offer needs it)');
  host.setup(ctx);
  // The two choices after which no session offers again.
  for (const [label, check] of ANSWERS.slice(0, 2)) {
    rmSync(ctx.qelHome, { recursive: true, force: true });
    const before = Date.now();
    const asked = await host.session(ctx, { answer: label, allow: ['AskUserQuestion'],
                                            script: [{ tool: 'AskUserQuestion', input: OFFER_QUESTION }] });
    const after = Date.now();
    assert.equal(shownOnce(asked.requests, OFFER), 0);
    assert.ok(occurrences(last(asked.requests), `"${label}"`) > 0, 'the answer did not reach the model');
    check(syncSettings(ctx), before, after);
    const next = await host.session(ctx, { script: [{ text: 'hello' }] });
    for (const r of next.requests) assert.equal(occurrences(r, '<qel-ostrel-sync-prompt>'), 0);
  }
};

// 6. `qel setup` on a fresh project and on one with settings of its own: the
// host runs qel's hooks beside its own, and lists qel's tools beside others
// (Claude Code in tools[] itself with ENABLE_TOOL_SEARCH=false, instead of
// behind ToolSearch).
const QEL_TOOLS = ['send_message', 'fetch_messages', 'wait_for_messages', 'list_owls'];

cases.setup_on_a_fresh_project = async (ctx, host) => {
  // Codex too gets the project's own configuration, .codex/, which it reads
  // only in a project it was told to trust.
  const codex = hostName === 'codex';
  host.setup(ctx, codex ? ['--project', ctx.project] : []);
  const written = readAll(ctx.project);
  assert.ok(Object.keys(written).length > 0, 'setup wrote nothing into the project');
  host.setup(ctx, codex ? ['--project', ctx.project] : []);
  assert.deepEqual(readAll(ctx.project), written, 'a second setup changed the files');
  const body = `shown after a fresh setup ${nonce()}`;
  qelSync(ctx, ['send', '--from', 'peer-owl', ctx.owl, body]);
  const { requests } = await host.session(ctx, { script: [{ text: 'hello' }], flags: codex ? ['--trust'] : [],
                                                 env: { ENABLE_TOOL_SEARCH: 'false' } });
  assert.equal(shownOnce(requests, body), 0);
  const names = host.toolNames(requests[0]);
  for (const t of QEL_TOOLS) assert.ok(names.includes(`mcp__qel__${t}`), `mcp__qel__${t} is not offered: ${names}`);
};

cases.setup_beside_settings_of_its_own = async (ctx, host) => {
  const marker = join(ctx.root, 'own-hook-ran');
  const other = ['mcp', '--owl', 'other-owl'];
  const ownHooks = { PostToolUse: [{ matcher: 'Bash', hooks: [{ type: 'command', command: `touch '${marker}'` }] }] };
  const own = hostName === 'claude-code' ? {
    [join(ctx.project, '.claude', 'settings.json')]: { permissions: { allow: ['Bash(true)'] }, hooks: ownHooks },
    [join(ctx.project, '.mcp.json')]: { mcpServers: { other: { command: qelBin, args: other, env: { QEL_HOME: ctx.qelHome } } } },
  } : {
    [join(ctx.codexHome, 'config.toml')]: CODEX_CONFIG +
      `\n[mcp_servers.other]\ncommand = "${qelBin}"\nargs = ${JSON.stringify(other)}\nenv = { QEL_HOME = "${ctx.qelHome}" }\n`,
    [join(ctx.codexHome, 'hooks.json')]: { hooks: ownHooks },
  };
  const ownNow = () => Object.fromEntries(Object.keys(own).map((path) => {
    const text = readFileSync(path, 'utf8');
    return [path, path.endsWith('.json') ? JSON.parse(text) : text];
  }));
  for (const [path, content] of Object.entries(own)) {
    mkdirSync(dirname(path), { recursive: true });
    writeFileSync(path, typeof content === 'string' ? content : JSON.stringify(content, null, 2));
  }
  host.setup(ctx);
  const body = `shown beside the project's own hooks ${nonce()}`;
  qelSync(ctx, ['send', '--from', 'peer-owl', ctx.owl, body]);
  const session = () => host.session(ctx, { allow: ['Bash'], env: { ENABLE_TOOL_SEARCH: 'false' },
                                            script: [host.shell('true'), { text: 'ran it' }] });
  const { requests } = await session();
  assert.equal(shownOnce(requests, body), 0);
  assert.ok(existsSync(marker), 'the project\'s own hook did not run');
  const names = host.toolNames(requests[0]);
  for (const t of QEL_TOOLS) {
    for (const server of ['qel', 'other']) {
      assert.ok(names.includes(`mcp__${server}__${t}`), `mcp__${server}__${t} is not offered: ${names}`);
    }
  }

  // --remove leaves the host's files as they were, and the host as if qel
  // had never been set up.
  host.setup(ctx, ['--remove']);
  assert.deepEqual(ownNow(), own, 'qel setup --remove did not restore the files');
  rmSync(marker);
  const after = `sent after qel was removed ${nonce()}`;
  qelSync(ctx, ['send', '--from', 'peer-owl', ctx.owl, after]);
  const removed = await session();
  assert.ok(existsSync(marker), 'the project\'s own hook no longer runs');
  for (const r of removed.requests) assert.equal(occurrences(r, after), 0, 'a qel hook still runs');
  assert.ok(!delivered(ctx, ctx.owl, after), 'something took the message');
  assert.ok(!host.toolNames(removed.requests[0]).some((n) => n.startsWith('mcp__qel__')), 'qel\'s tools are still offered');
};

// Two sessions, one in each host, message each other through qel: Claude
// Code's sends to Codex's, which answers, and the first session's next
// prompt shows the answer.
cases.two_sessions_message_each_other = async (ctx) => {
  const [claude, codex] = [hosts['claude-code'], hosts.codex];
  const as = (owl) => { ctx.owl = owl; return ctx; };
  claude.setup(as('alice'));
  codex.setup(as('bob'));
  const hello = `hello bob, from claude code ${nonce()}`;
  const reply = `hello alice, from codex ${nonce()}`;
  const first = await claude.session(as('alice'), {
    script: [...claude.mcp('send_message', { to: 'bob', body: hello }), { text: 'sent to bob' }],
  });
  const second = await codex.session(as('bob'), {
    script: [...codex.mcp('send_message', { to: 'alice', body: reply }), { text: 'answered alice' }],
  });
  assert.equal(shownOnce(second.requests, hello), 0, 'bob\'s session did not start with alice\'s message');
  assert.ok(textWith(second.requests[0], hello).includes('from="alice"'), 'the message is not shown as alice\'s');
  const third = await claude.session(as('alice'), { script: [{ text: 'read it' }], resume: first.sessionId,
                                                    prompt: 'anything for me?' });
  assert.equal(shownOnce(third.requests, reply), 0, 'alice\'s next prompt does not show bob\'s answer');
  assert.ok(textWith(third.requests[0], reply).includes('from="bob"'), 'the answer is not shown as bob\'s');
  console.log('alice\'s next prompt:', excerpt(third.requests[0], reply, 200, 0));
};

enterNamespace();
bringUpLoopback();
if (!cases[caseName]) {
  console.error(`unknown case "${caseName}"; cases: ${Object.keys(cases).join(', ')}`);
  process.exit(2);
}
world = makeWorld();
const ctx = world;
let status = 0;
try {
  await cases[caseName](ctx, hosts[hostName]);
  console.log(`${hostName} ${caseName}: passed`);
} catch (e) {
  console.error(`${hostName} ${caseName}: failed:`, e);
  console.error(`requests and files kept in ${ctx.root}`);
  status = 1;
}
if (status === 0 && !process.env.QEL_HOSTS_KEEP) rmSync(ctx.root, { recursive: true, force: true });
else if (status === 0) console.log(`requests and files kept in ${ctx.root}`);
process.exit(status);
