// How the library tells what a helper offers, against small servers on 127.0.0.1 that answer as
// helpers would: the version document never lists the features of today's helper; a stop of a task
// that cannot exist tells them (the stop route's 404 page, or an older helper's list of all tasks).
// With the stop route: arguments as repeated "arg", stop() through the route. A helper whose version
// document lists "events" (none does yet) has the task followed on its event stream.
import test from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import path from 'node:path';

const lib = await import(path.join(process.env.HELPER_CLIENT_DIST, 'index.js'));

const probe = /^\/api\/v1\/tasks\/kestrovia-probe%3A[0-9a-z-]+\/stop$/;

async function withServer(answer, run) {
  const requests = [];
  const server = http.createServer((request, response) => {
    let body = '';
    request.on('data', (chunk) => { body += chunk; });
    request.on('end', () => {
      requests.push({ method: request.method, url: request.url, body, client: request.headers['x-kestrovia-client'] });
      if (!answer(request, response, body)) {
        response.writeHead(404);
        response.end('404 Not Found');
      }
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  try {
    await run(`http://127.0.0.1:${server.address().port}`, requests);
  } finally {
    server.close();
  }
}

const requestLines = (requests) => requests.map(({ method, url }) => `${method} ${probe.test(url) ? '<probe>' : url}`);

test('a helper with the stop route: arg and stop found by the probe', async () => {
  let stopped = false;
  const status = (extra) => JSON.stringify({ app: 'A', filename: '/x/a', heartbeat: 5, heartbeatFailure: false, running: !stopped,
                                             stdout: 'hello\n', taskId: 't1', terminated: stopped, ...extra });
  await withServer((request, response) => {
    if (request.url === '/api/v1/version') {
      response.end('{"version": {"apiMax": 1, "version": "1.2.1", "build": "362"}}');
    } else if (request.url === '/api/v1/launch') {
      response.end('{"data": {"code": 0, "taskId": "t1"}}');
    } else if (request.url.startsWith('/api/v1/tasks/t1?')) {
      response.end(status(stopped ? { exitCode: 0, stopRequested: true } : {}));
    } else if (request.url === '/api/v1/tasks/t1/stop' && request.method === 'POST') {
      response.end(status({ stopRequested: true }));
      stopped = true;
    } else {
      return false;
    }
    return true;
  }, async (base, requests) => {
    const helper = await lib.Helper.connect(base);
    assert.deepEqual([...helper.features].sort(), ['arg', 'stop']);
    assert.ok(probe.test(requests[1].url) && requests[1].method === 'POST' && requests[1].body === '');
    const task = await helper.launch({ manifestUrl: 'https://apps.example/m.xml', app: 'A', args: ['two words', ''], taskId: 't1' });
    await new Promise((resolve) => task.on('state', (event) => event.state === 'running' && resolve()));
    assert.deepEqual(await task.stop(), { exitCode: 0, signal: null, heartbeatFailure: false, forgotten: false });
    assert.equal(task.output, 'hello\n');
    const lines = requestLines(requests);
    assert.deepEqual(lines.slice(0, 3), ['GET /api/v1/version', 'POST <probe>', 'POST /api/v1/launch']);
    assert.ok(lines.includes('POST /api/v1/tasks/t1/stop'));
    assert.ok(!lines.some((line) => line.endsWith('/events')));
    assert.deepEqual([...new URLSearchParams(requests[2].body)],
                     [['url', 'https://apps.example/m.xml'], ['app', 'A'], ['arg', 'two words'], ['arg', ''], ['taskId', 't1'], ['heartbeat', '5']]);
    assert.ok(requests.every(({ client }) => client === 'kestrovia-helper-client/1.2.1'));
  });
});

test('an older helper: the probe gets the list of all tasks, so cla and no stop route', async () => {
  await withServer((request, response) => {
    if (request.url === '/api/v1/version') {
      response.end('{"version": {"apiMax": 1, "version": "1.2.0", "build": "350"}}');
    } else if (request.url.startsWith('/api/v1/tasks/') && request.url.endsWith('/stop')) {
      response.end('{"tasks": []}');
    } else if (request.url === '/api/v1/launch') {
      response.end('{"data": {"code": 0, "taskId": "t2"}}');
    } else if (request.url.startsWith('/api/v1/tasks/t2')) {
      response.end(JSON.stringify({ filename: '/x/a', heartbeat: 0, running: true, stdout: '', taskId: 't2', terminated: false }));
    } else {
      return false;
    }
    return true;
  }, async (base, requests) => {
    const helper = await lib.Helper.connect(base);
    assert.deepEqual([...helper.features], []);
    await assert.rejects(helper.launch({ manifestUrl: 'https://apps.example/m.xml', app: 'A', args: ['two words'] }),
                         (error) => error instanceof lib.ArgumentNotPassable && error.index === 0);
    const task = await helper.launch({ manifestUrl: 'https://apps.example/m.xml', app: 'A', args: ['-a', 'b'], taskId: 't2', heartbeat: 0 });
    await assert.rejects(task.stop(), (error) => error instanceof lib.TaskNotStoppable);
    task.close();
    const launch = requests.find(({ url }) => url === '/api/v1/launch');
    assert.equal(new URLSearchParams(launch.body).get('cla'), '-a b');
    assert.ok(!requestLines(requests).includes('POST /api/v1/tasks/t2/stop'));
  });
});

test('a helper whose version document lists "events": the task followed on its event stream', async () => {
  let stream;
  await withServer((request, response) => {
    if (request.url === '/api/v1/version') {
      response.end(JSON.stringify({ version: { apiMax: 1, version: '1.3.0', build: '400', features: ['events'] } }));
    } else if (probe.test(request.url)) {
      response.writeHead(404);
      response.end('404 Not Found');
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
      response.end('{"taskId": "t1", "running": true, "terminated": false, "heartbeat": 5, "stopRequested": true}');
      stream.end('event: end\ndata: {"exitCode": 3, "signal": null, "heartbeatFailure": false}\n\n');
    } else {
      return false;
    }
    return true;
  }, async (base, requests) => {
    const helper = await lib.Helper.connect(base);
    assert.deepEqual([...helper.features].sort(), ['arg', 'events', 'stop']);
    const task = await helper.launch({ manifestUrl: 'https://apps.example/m.xml', app: 'A', args: ['two words', ''], taskId: 't1' });
    const output = [];
    const states = [];
    task.on('output', (event) => output.push(event.text));
    task.on('state', (event) => states.push(event.state));
    await new Promise((resolve) => task.on('output', () => output.length === 2 && resolve()));
    assert.deepEqual(await task.stop(), { exitCode: 3, signal: null, heartbeatFailure: false, forgotten: false });
    assert.deepEqual(output, ['hello ', 'world\n']);
    assert.equal(task.output, 'hello world\n');
    assert.deepEqual(states.filter((state, i) => state !== states[i - 1]), ['running', 'ended']);
    assert.deepEqual(requestLines(requests),
                     ['GET /api/v1/version', 'POST <probe>', 'POST /api/v1/launch', 'GET /api/v1/tasks/t1/events', 'POST /api/v1/tasks/t1/stop']);
  });
});
