// A loopback stand-in for the two model APIs the hosts talk to: the
// Anthropic Messages API (POST /v1/messages) and the OpenAI Responses API
// (POST /v1/responses). It answers each request that carries tools with the
// next turn of a script and appends every request, whatever it is, to a log
// of JSON lines that the cases read back.
//
// A turn is {text} or {tool: NAME, input: {...}}; once the script is spent
// every answer is the text "done".

import { createServer } from 'node:http';
import { appendFileSync } from 'node:fs';

function sse(res, events) {
  res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache' });
  for (const [event, data] of events) res.write(`event: ${event}\ndata: ${JSON.stringify(data)}\n\n`);
  res.end();
}

function anthropicEvents(turn, n) {
  const block = turn.tool
    ? { type: 'tool_use', id: `toolu_${n}`, name: turn.tool, input: {} }
    : { type: 'text', text: '' };
  const delta = turn.tool
    ? { type: 'input_json_delta', partial_json: JSON.stringify(turn.input ?? {}) }
    : { type: 'text_delta', text: turn.text };
  const usage = { input_tokens: 10, output_tokens: 1, cache_creation_input_tokens: 0, cache_read_input_tokens: 0 };
  return [
    ['message_start', { type: 'message_start', message: {
      id: `msg_${n}`, type: 'message', role: 'assistant', model: 'stub-model', content: [],
      stop_reason: null, stop_sequence: null, usage } }],
    ['content_block_start', { type: 'content_block_start', index: 0, content_block: block }],
    ['content_block_delta', { type: 'content_block_delta', index: 0, delta }],
    ['content_block_stop', { type: 'content_block_stop', index: 0 }],
    ['message_delta', { type: 'message_delta',
      delta: { stop_reason: turn.tool ? 'tool_use' : 'end_turn', stop_sequence: null },
      usage: { output_tokens: 1 } }],
    ['message_stop', { type: 'message_stop' }],
  ];
}

function responsesEvents(turn, n) {
  const item = turn.tool
    ? { type: 'function_call', id: `fc_${n}`, call_id: `call_${n}`, name: turn.tool,
        ...(turn.namespace ? { namespace: turn.namespace } : {}),
        arguments: JSON.stringify(turn.input ?? {}), status: 'completed' }
    : { type: 'message', id: `msg_${n}`, role: 'assistant', status: 'completed',
        content: [{ type: 'output_text', text: turn.text, annotations: [] }] };
  const response = (status, output) => ({
    id: `resp_${n}`, object: 'response', created_at: Math.floor(Date.now() / 1000), status,
    model: 'stub-model', output,
    usage: { input_tokens: 10, input_tokens_details: { cached_tokens: 0 }, output_tokens: 1,
             output_tokens_details: { reasoning_tokens: 0 }, total_tokens: 11 },
  });
  const events = [
    ['response.created', { type: 'response.created', response: response('in_progress', []) }],
    ['response.output_item.added', { type: 'response.output_item.added', output_index: 0,
      item: turn.tool ? { ...item, arguments: '' } : { ...item, status: 'in_progress', content: [] } }],
  ];
  if (!turn.tool) {
    events.push(['response.output_text.delta', { type: 'response.output_text.delta', item_id: item.id,
      output_index: 0, content_index: 0, delta: turn.text }]);
  }
  events.push(['response.output_item.done', { type: 'response.output_item.done', output_index: 0, item }]);
  events.push(['response.completed', { type: 'response.completed', response: response('completed', [item]) }]);
  return events;
}

// Starts the stub on 127.0.0.1:port (0: any free port). A turn's answer is
// written once `await onTurn(turn, request, index)` has returned (index: the
// request's place in the log), so that a case can act at a known point of
// the conversation; a failure there is answered with status 500 and kept in
// `failures`.
export function startStub({ script = [], log, port = 0, onTurn = async () => {} }) {
  const turns = [...script];
  let logged = 0;
  const failures = [];
  const server = createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', async () => {
      const text = Buffer.concat(chunks).toString('utf8');
      let body = null;
      try { body = JSON.parse(text); } catch { /* logged as text */ }
      appendFileSync(log, JSON.stringify({ method: req.method, url: req.url, body: body ?? text }) + '\n');
      const index = logged++;
      const path = req.url.split('?')[0];
      if (req.method !== 'POST' || !body || !['/v1/messages', '/v1/responses'].includes(path)) {
        res.writeHead(404, { 'content-type': 'application/json' });
        res.end('{"error":{"type":"not_found_error","message":"not served by the stub"}}');
        return;
      }
      // Requests without tools are the hosts' side calls (titles, summaries):
      // they are answered without spending a turn.
      const conversational = Array.isArray(body.tools) && body.tools.length > 0;
      const turn = (conversational && turns.shift()) || { text: 'done' };
      if (conversational) {
        try {
          await onTurn(turn, body, index);
        } catch (e) {
          failures.push(e);
          res.writeHead(500, { 'content-type': 'application/json' });
          res.end('{"error":{"type":"api_error","message":"the case failed here"}}');
          return;
        }
      }
      sse(res, path === '/v1/messages' ? anthropicEvents(turn, index + 1) : responsesEvents(turn, index + 1));
    });
  });
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, '127.0.0.1', () => resolve({
      url: `http://127.0.0.1:${server.address().port}`,
      failures,
      close: () => new Promise((done) => { server.closeAllConnections(); server.close(done); }),
    }));
  });
}
