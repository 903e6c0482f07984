// How the library tells what a helper offers, against small servers on 127.0.0.1 that answer as
// helpers would: the version document lists nothing; a stop and an event stream of a task that
// cannot exist tell it (a route's 404 page, or an older helper's list of all tasks). With the stop
// route: arguments as repeated "arg", stop() through the route. With the event stream: the launch's
// progress, the task's output, state and end come on it, without any timer, and a broken stream
// goes on from its last event id.
import test from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import path from 'node:path';

const lib = await import(path.join(process.env.HELPER_CLIENT_DIST, 'index.js'));

const probe = /^\/api\/v1\/tasks\/kestrovia-probe%3A[0-9a-f-]{36}\/(stop|events)$/;

async function withServer(answer, run) {
  const requests = [];
  const server = http.createServer((request, response) => {
    let body = '';
    request.on('data', (chunk) => { body += chunk; });
    request.on('end', () => {
      requests.push({ method: request.method, url: request.url, body, client: request.headers['x-kestrovia-client'],
                      lastEventId: request.headers['last-event-id'] });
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
    server.closeAllConnections();
    server.close();
  }
}

const requestLines = (requests) => requests.map(({ method, url }) => {
  const match = probe.exec(url);
  return `${method} ${match ? `<probe ${match[1]}>` : url}`;
});
const version = (features) => JSON.stringify({ version: { apiMax: 1, version: '1.2.1', build: '362', ...features } });
const taskList = '{"tasks": []}';

// Today's helper without the stream and an older one: each path below /tasks/ that no route takes
// is the list of all tasks.
test('a helper with the stop route but no event stream: arg and stop found, the task followed by heartbeats', async () => {
  let stopped = false;
  const status = (extra) => JSON.stringify({ app: 'A', filename: '/x/a', heartbeat: 5, heartbeatFailure: false, running: !stopped,
                                             stdout: 'hello\n', taskId: 't1', terminated: stopped, ...extra });
  await withServer((request, response) => {
    if (request.url === '/api/v1/version') {
      response.end(version());
    } else if (request.url === '/api/v1/launch') {
      response.end('{"data": {"code": 0, "taskId": "t1"}}');
    } else if (request.url.startsWith('/api/v1/tasks/t1?')) {
      response.end(status(stopped ? { exitCode: 0, stopRequested: true } : {}));
    } else if (request.url === '/api/v1/tasks/t1/stop' && request.method === 'POST') {
      response.end(status({ stopRequested: true }));
      stopped = true;
    } else if (request.url.startsWith('/api/v1/tasks/') && request.method === 'GET') {
      response.writeHead(200, { 'Content-Type': 'application/json' });
      response.end(taskList);
    } else {
      return false;
    }
    return true;
  }, async (base, requests) => {
    const helper = await lib.Helper.connect(base);
    assert.deepEqual([...helper.features].sort(), ['arg', 'stop']);
    const probes = requests.filter(({ url }) => probe.test(url));
    assert.deepEqual(probes.map(({ method, body }) => `${method} ${body}`).sort(), ['GET ', 'POST ']);
    const progress = [];
    const task = await helper.launch({ manifestUrl: 'https://apps.example/m.xml', app: 'A', args: ['two words', ''], taskId: 't1',
                                       onProgress: (p) => progress.push(p.stage) });
    assert.deepEqual(progress, ['sent', 'started']);
    await new Promise((resolve) => task.on('state', (event) => event.state === 'running' && resolve()));
    assert.deepEqual(await task.stop(), { exitCode: 0, signal: null, heartbeatFailure: false, forgotten: false });
    assert.equal(task.output, 'hello\n');
    const lines = requestLines(requests);
    assert.deepEqual(lines.slice(0, 3).sort(), ['GET /api/v1/version', 'GET <probe events>', 'POST <probe stop>']);
    assert.equal(lines[3], 'POST /api/v1/launch');
    assert.ok(lines.includes('GET /api/v1/tasks/t1?heartbeat=1'));
    assert.ok(lines.includes('POST /api/v1/tasks/t1/stop'));
    assert.ok(!lines.some((line) => line.endsWith('/events')));
    assert.deepEqual([...new URLSearchParams(requests[3].body)],
                     [['url', 'https://apps.example/m.xml'], ['app', 'A'], ['arg', 'two words'], ['arg', ''], ['taskId', 't1'], ['heartbeat', '5']]);
    assert.ok(requests.every(({ client }) => client === 'kestrovia-helper-client/1.2.1'));
  });
});

test('an older helper: both probes get the list of all tasks, so cla, no stop route, no stream', async () => {
  await withServer((request, response) => {
    if (request.url === '/api/v1/version') {
      response.end(version({ version: '1.2.0', build: '350' }));
    } else if (request.url.startsWith('/api/v1/tasks/') && /\/(stop|events)$/.test(request.url)) {
      response.writeHead(200, { 'Content-Type': 'application/json' });
      response.end(taskList);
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

// A helper with the event stream, as the real one answers: the stream of a task id that neither a
// task nor a launch in flight has is its 404 page; beyond the streams allowed, 429. replay: a new
// stream starts with all output, whatever its Last-Event-ID (as a page's new EventSource does).
function eventsHelper({ streamLimit = 8, replay = false } = {}) {
  const tasks = new Map();
  const send = (stream, type, data, id) => stream.write(`event: ${type}\n${id === undefined ? '' : `id: ${id}\n`}data: ${JSON.stringify(data)}\n\n`);
  const find = (url) => tasks.get(decodeURIComponent(url.split('/')[4].split('?')[0]));
  const helper = {
    tasks,
    waitForStream: true,
    progress(task, data) {
      task.streams.forEach((stream) => send(stream, 'progress', data));
    },
    setState(task, state) {
      task.state = { taskId: task.id, filename: '/x/a', heartbeat: 5, heartbeatFailure: false, ...state };
      task.streams.forEach((stream) => send(stream, 'state', task.state));
      if (task.state.terminated)
        task.streams.splice(0).forEach((stream) => stream.end());
    },
    print(task, text) {
      task.output = Buffer.concat([task.output, Buffer.from(text)]);
      task.streams.forEach((stream) => send(stream, 'output', { text }, task.output.length));
    },
    // The launch is answered once the test calls task.answer().
    answer(request, response) {
      const url = request.url;
      if (url === '/api/v1/version') {
        response.end(version());
      } else if (url === '/api/v1/launch') {
        const id = new URLSearchParams(request.body).get('taskId');
        const task = { id, streams: [], output: Buffer.alloc(0), state: null, pending: true,
                       answer: () => response.end(JSON.stringify({ data: { code: 0, taskId: id } })) };
        tasks.set(id, task);
        helper.onLaunch(task);
      } else if (/^\/api\/v1\/tasks\/[^/]+\/events$/.test(url)) {
        const task = find(url);
        if (!task)
          return false;
        if (task.streams.length >= streamLimit) {
          response.writeHead(429);
          response.end('429 Too Many Requests');
          return true;
        }
        response.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache' });
        response.write(': a comment\n\n');
        task.streams.push(response);
        response.on('close', () => { task.streams = task.streams.filter((stream) => stream !== response); });
        if (task.pending) {
          send(response, 'progress', { stage: 'manifest' });
        } else {
          const from = replay || request.headers['last-event-id'] === undefined ? 0 : Number(request.headers['last-event-id']);
          if (from < task.output.length)
            send(response, 'output', { text: task.output.subarray(from).toString() }, task.output.length);
          send(response, 'state', task.state);
        }
      } else if (/^\/api\/v1\/tasks\/[^/]+\/stop$/.test(url) && request.method === 'POST') {
        const task = find(url);
        if (!task)
          return false;
        response.end(JSON.stringify({ ...task.state, stopRequested: true }));
        helper.onStop(task);
      } else if (/^\/api\/v1\/tasks\/[^/]+\/heartbeat$/.test(url) && find(url)) {
        response.end('{"data": {"code": 0, "msg": "Success"}}');
      } else if (/^\/api\/v1\/tasks\/[^/?]+(\?.*)?$/.test(url) && find(url) && !find(url).pending) {
        const task = find(url);
        if (url.includes('?heartbeat'))
          task.heartbeats = (task.heartbeats ?? 0) + 1;
        response.end(JSON.stringify({ ...task.state, stdout: task.output.toString() }));
      } else {
        return false;
      }
      return true;
    },
    // As the real helper: progress while the launch is on its way, then the task's first state and
    // output, all before the launch's answer.
    async onLaunch(task) {
      await until(() => task.streams.length > 0 || streamLimit === 0 || !helper.waitForStream);
      helper.progress(task, { stage: 'package', bytesDone: 0, bytesTotal: 2048 });
      helper.progress(task, { stage: 'package', bytesDone: 2048, bytesTotal: 2048 });
      for (const stage of ['verifying', 'unpacking', 'starting'])
        helper.progress(task, { stage });
      task.pending = false;
      helper.setState(task, { running: true, terminated: false });
      helper.print(task, 'started\n');
      // The stream and the launch's answer come on connections of their own.
      await helper.beforeAnswer?.();
      task.answer();
    },
    onStop(task) {
      helper.print(task, 'goodbye ünïcode\n');
      helper.setState(task, { running: false, terminated: false, stopRequested: true });
      helper.setState(task, { running: false, terminated: true, stopRequested: true, exitCode: 3, endTime: 'now' });
    },
  };
  return helper;
}

const until = (condition) => new Promise((resolve) => {
  const look = () => (condition() ? resolve() : setTimeout(look, 5));
  look();
});

function withEventsHelper(options, run) {
  const helper = eventsHelper(options);
  return withServer((request, response, body) => {
    request.body = body;
    return helper.answer(request, response);
  }, (base, requests) => run(helper, base, requests));
}

const launchOptions = { manifestUrl: 'https://apps.example/m.xml', app: 'A' };
const statusRequests = (requests, id) => requests.filter(({ url }) => url.startsWith(`/api/v1/tasks/${id}?`) || url === `/api/v1/tasks/${id}`);

test('a helper with the event stream: progress of the launch, output, state and end on the stream, no heartbeats', async () => {
  await withEventsHelper({}, async (helper, base, requests) => {
    const found = await lib.Helper.connect(base);
    assert.deepEqual([...found.features].sort(), ['arg', 'events', 'stop']);
    const progress = [];
    helper.beforeAnswer = () => until(() => progress.length === 7);
    const task = await found.launch({ ...launchOptions, onProgress: (p) => progress.push(p) });
    // The library named the task, so that its stream could follow the launch.
    assert.match(task.id, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    assert.equal(new URLSearchParams(requests.find(({ url }) => url === '/api/v1/launch').body).get('taskId'), task.id);
    // Listeners added once launch() resolved hear what came before its answer.
    const output = [];
    const states = [];
    task.on('output', (event) => output.push(event.text));
    task.on('state', (event) => states.push(event.state));
    await until(() => output.length === 1);
    const none = { bytesDone: null, bytesTotal: null };
    assert.deepEqual(progress, [
      { stage: 'sent' }, { stage: 'manifest', ...none }, { stage: 'package', bytesDone: 0, bytesTotal: 2048 },
      { stage: 'package', bytesDone: 2048, bytesTotal: 2048 }, { stage: 'verifying', ...none }, { stage: 'unpacking', ...none },
      { stage: 'starting', ...none }, { stage: 'started', taskId: task.id }]);
    assert.deepEqual(states, ['running']);

    // The connection breaks: the stream is opened again after the last output it had.
    const stored = helper.tasks.get(task.id);
    helper.print(stored, 'tick 1 ✓\n');
    await until(() => output.length === 2);
    const before = stored.output.length;
    stored.streams[0].destroy();
    await until(() => stored.streams.length === 1);
    helper.print(stored, 'tick 2\n');
    await until(() => output.length === 3);
    const streams = requests.filter(({ url }) => url === `/api/v1/tasks/${task.id}/events`);
    assert.equal(streams.at(-1).lastEventId, String(before));

    assert.deepEqual(await task.stop(), { exitCode: 3, signal: null, heartbeatFailure: false, forgotten: false });
    assert.deepEqual(output, ['started\n', 'tick 1 ✓\n', 'tick 2\n', 'goodbye ünïcode\n']);
    assert.equal(task.output, output.join(''));
    assert.deepEqual(states.filter((state, i) => state !== states[i - 1]), ['running', 'stopping', 'ended']);
    assert.equal(task.state, 'ended');
    // No heartbeat and no status request: the open stream held the task.
    assert.deepEqual(statusRequests(requests, task.id), []);
    assert.equal(helper.tasks.get(task.id).streams.length, 0);
  });
});

test('a new stream repeats output seen before: only what follows it is new', async () => {
  await withEventsHelper({ replay: true }, async (helper, base) => {
    const task = await (await lib.Helper.connect(base)).launch({ ...launchOptions, taskId: 'replayed' });
    const output = [];
    task.on('output', (event) => output.push(event.text));
    const stored = helper.tasks.get('replayed');
    helper.print(stored, 'ü-1\n');
    // CRLF line ends, an event split across writes, and one in a multi-byte character.
    stored.output = Buffer.concat([stored.output, Buffer.from('wörld\n')]);
    stored.streams[0].write(`id: ${stored.output.length}\r\nevent: output\r\ndata: {"text": "w`);
    stored.streams[0].write(Buffer.from('ö').subarray(0, 1));
    stored.streams[0].write(Buffer.concat([Buffer.from('ö').subarray(1), Buffer.from('rld\\n"}\r\n\r\n')]));
    await until(() => output.length === 3);
    stored.streams[0].destroy();
    await until(() => stored.streams.length === 1);
    helper.print(stored, 'ü-2\n');
    await until(() => output.length === 4);
    task.close();
    assert.deepEqual(output, ['started\n', 'ü-1\n', 'wörld\n', 'ü-2\n']);
  });
});

test('a helper that refuses the stream (too many streams): the task is followed by heartbeats', async () => {
  await withEventsHelper({ streamLimit: 0 }, async (helper, base, requests) => {
    const task = await (await lib.Helper.connect(base)).launch({ ...launchOptions, taskId: 'refused' });
    const output = [];
    task.on('output', (event) => output.push(event.text));
    await until(() => (helper.tasks.get('refused').heartbeats ?? 0) >= 2);
    assert.deepEqual(await task.stop(), { exitCode: 3, signal: null, heartbeatFailure: false, forgotten: false });
    assert.deepEqual(output, ['started\n', 'goodbye ünïcode\n']);
    // Once refused, the stream is not asked for again.
    const lines = requestLines(requests);
    assert.ok(lines.lastIndexOf('GET /api/v1/tasks/refused/events') < lines.indexOf('GET /api/v1/tasks/refused?heartbeat=1'));
  });
});

test('at most four tasks of one helper on streams: each holds one of the few connections a browser opens to it', async () => {
  await withEventsHelper({}, async (helper, base) => {
    const found = await lib.Helper.connect(base);
    helper.waitForStream = false;
    const tasks = [];
    for (const id of ['s1', 's2', 's3', 's4', 's5'])
      tasks.push(await found.launch({ ...launchOptions, taskId: id }));
    const streams = () => tasks.map(({ id }) => helper.tasks.get(id).streams.length);
    await until(() => (helper.tasks.get('s5').heartbeats ?? 0) >= 1 && streams().filter(Boolean).length === 4);
    assert.deepEqual(streams(), [1, 1, 1, 1, 0]);
    // A task that ends gives its place to the next one.
    await tasks[0].stop();
    const next = await found.launch({ ...launchOptions, taskId: 's6' });
    await until(() => helper.tasks.get('s6').streams.length === 1);
    [...tasks, next].forEach((task) => task.close());
  });
});

test('a stream that ends while the launch is on its way: heartbeats hold the task until it is open again', async () => {
  await withEventsHelper({}, async (helper, base, requests) => {
    const found = await lib.Helper.connect(base);
    // The launch's answer comes before the library's reconnect, a second later.
    helper.beforeAnswer = async () => helper.tasks.get('ended-early').streams.splice(0).forEach((stream) => stream.end());
    const task = await found.launch({ ...launchOptions, taskId: 'ended-early' });
    const errors = [];
    task.on('error', (event) => errors.push(event.error.kind));
    const opened = requests.length;
    await until(() => helper.tasks.get('ended-early').streams.length === 1);
    const lines = requestLines(requests.slice(opened));
    assert.ok(lines.indexOf('GET /api/v1/tasks/ended-early/heartbeat') >= 0, lines.join(', '));
    assert.ok(lines.indexOf('GET /api/v1/tasks/ended-early/heartbeat') < lines.indexOf('GET /api/v1/tasks/ended-early/events'));
    assert.deepEqual(errors, ['helper-unreachable']);
    task.close();
  });
});
