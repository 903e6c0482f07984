// What the library does with a helper whose version document lists the features "arg", "events" and
// "stop" (no such helper exists yet, so a small server on 127.0.0.1 answers as one would): the
// arguments as repeated "arg" variables, nothing refused; the task followed on its event stream
// with no status requests; stop() through the stop route, the end with its exit code from the stream.
import test from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import path from 'node:path';

const lib = await import(path.join(process.env.HELPER_CLIENT_DIST, 'index.js'));

test('a helper with the features arg, events and stop', async () => {
  const requests = [];
  let stream;
  const server = http.createServer((request, response) => {
    let body = '';
    request.on('data', (chunk) => { body += chunk; });
    request.on('end', () => {
      requests.push({ method: request.method, url: request.url, body, client: request.headers['x-kestrovia-client'] });
      if (request.url === '/api/v1/version') {
        response.end(JSON.stringify({ version: { apiMax: 1, version: '1.3.0', build: '400', features: ['arg', 'events', 'stop'] } }));
      } else if (request.url === '/api/v1/launch') {
        response.end('{"data": {"code": 0, "taskId": "t1"}}');
      } else if (request.url === '/api/v1/tasks/t1/events') {
        response.writeHead(200, { 'Content-Type': 'text/event-stream' });
        response.write('event: status\ndata: {"taskId": "t1", "running": true, "terminated": false, "heartbeat": 5}\n\n');
        response.write('event: output\ndata: {"text": "hello "}\n\n: a comment\n\n');
        // Split inside an event, with CRLF line ends.
        response.write('event: output\r\ndata: {"text": "wor');
        response.write('ld\\n"}\r\n\r\n');
        stream = response;
      } else if (request.url === '/api/v1/tasks/t1/stop' && request.method === 'POST') {
        response.end('{"data": {"code": 0, "msg": "Success"}}');
        stream.end('event: end\ndata: {"exitCode": 3, "signal": null, "heartbeatFailure": false}\n\n');
      } else {
        response.writeHead(404);
        response.end('404 Not Found');
      }
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  try {
    const helper = await lib.Helper.connect(`http://127.0.0.1:${server.address().port}`);
    assert.deepEqual([...helper.features], ['arg', 'events', 'stop']);
    const task = await helper.launch({ manifestUrl: 'https://apps.example/m.xml', app: 'A', args: ['two words', ''], taskId: 't1' });
    const output = [];
    const states = [];
    task.on('output', (event) => output.push(event.text));
    task.on('state', (event) => states.push(event.state));
    await new Promise((resolve) => task.on('output', () => output.length === 2 && resolve()));
    assert.deepEqual(await task.stop(), { exitCode: 3, signal: null, heartbeatFailure: false, forgotten: false });
    assert.deepEqual(output, ['hello ', 'world\n']);
    assert.equal(task.output, 'hello world\n');
    assert.deepEqual(states, ['running', 'ended']);
    assert.deepEqual(requests.map(({ method, url }) => `${method} ${url}`),
                     ['GET /api/v1/version', 'POST /api/v1/launch', 'GET /api/v1/tasks/t1/events', 'POST /api/v1/tasks/t1/stop']);
    assert.deepEqual([...new URLSearchParams(requests[1].body)],
                     [['url', 'https://apps.example/m.xml'], ['app', 'A'], ['arg', 'two words'], ['arg', ''], ['taskId', 't1'], ['heartbeat', '5']]);
    assert.ok(requests.every(({ client }) => client === 'kestrovia-helper-client/1.2.1'));
  } finally {
    server.close();
  }
});
