// The page against the real back end: command round trips, facility refusals, events from the
// command thread while a long synchronous command runs, and closing the window.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { openPage, startBackend } from './harness.mjs';

let backend;
let session;

before(async () => {
  backend = await startBackend();
  session = await openPage(backend, '/');
});

after(async () => {
  await session?.close();
  await backend?.stop();
});

test('the page shows the storage path it asked the back end for', async () => {
  const { page, response } = session;
  assert.equal(response.status(), 200);
  assert.match(response.headers()['content-security-policy'], /default-src 'self'/);
  await page.waitForFunction(
    (want) => document.querySelector('[data-testid="storage-path"]')?.textContent === want,
    backend.dataDir,
  );
  assert.equal(await page.title(), 'Vessimo');
  assert.deepEqual(session.errors, []);
});

test('calls answer results and error texts', async () => {
  const r = await session.page.evaluate(async () => {
    const b = window.__kolvanetBridge;
    const fail = (p) => p.then(() => 'resolved', (e) => e);
    return {
      path: await b.invoke('get_storage_path'),
      unknown: await fail(b.invoke('no_such_command')),
      refused: await fail(b.invoke('plugin:window|minimize')),
      badArgs: await fail(b.invoke('test_emit_text', { content: 3 })),
      version: await b.invoke('plugin:app|version'),
      link: await fail(b.openUrl('http://example.com/')),
    };
  });
  assert.equal(r.path, backend.dataDir);
  assert.equal(r.unknown, 'Command no_such_command not found');
  assert.equal(r.refused, 'Command plugin:window|minimize not allowed by ACL');
  assert.match(r.badArgs, /^invalid args `content` for command `test_emit_text`: /);
  assert.equal(r.version, '1.8.0');
  assert.equal(r.link, 'Not allowed to open url http://example.com/');
});

test('an event payload reaches the listener exactly', async () => {
  const text = 'quote " backslash \\ line\nsep\u2028para\u2029 </script> E盘 😀';
  const got = await session.page.evaluate(async (content) => {
    const b = window.__kolvanetBridge;
    const seen = [];
    let arrived;
    const first = new Promise((resolve) => (arrived = resolve));
    const stop = b.listen('test:text', (e) => {
      seen.push(e.payload);
      arrived();
    });
    const reply = await b.invoke('test_emit_text', { content });
    await first;
    stop();
    return { reply, seen };
  }, text);
  assert.equal(got.reply, text);
  assert.deepEqual(got.seen, [text]);
});

test('a long synchronous command leaves the back end responsive and its events arrive while it runs', async () => {
  // The command holds the command thread until the test releases it: what the test sees follows
  // from the order of things, never from how long anything took.
  const r = await session.page.evaluate(async () => {
    const b = window.__kolvanetBridge;
    const steps = [];
    const waiting = [];
    const reached = (n) => new Promise((resolve) => (steps.length >= n ? resolve() : waiting.push([n, resolve])));
    const stop = b.listen('test:progress', (e) => {
      steps.push(e.payload.step + '/' + e.payload.steps);
      for (const [n, resolve] of waiting) if (steps.length >= n) resolve();
    });
    let answered = false;
    const long = b.invoke('test_hold_with_progress', { count: 5 }).then((v) => {
      answered = true;
      return v;
    });
    await reached(1);
    // The main loop answers a facility call while the command thread is held.
    const version = await b.invoke('plugin:app|version');
    const answeredBeforeRelease = answered;
    const stepsBeforeRelease = [...steps];
    await b.invoke('test_release');
    const reply = await long;
    await reached(5);
    stop();
    return { version, answeredBeforeRelease, stepsBeforeRelease, reply, steps };
  });
  assert.equal(r.version, '1.8.0');
  assert.equal(r.answeredBeforeRelease, false);
  assert.deepEqual(r.stepsBeforeRelease, ['1/5']);
  assert.equal(r.reply, 5);
  assert.deepEqual(r.steps, ['1/5', '2/5', '3/5', '4/5', '5/5']);
});

test('the routes of the page answer the page, and closing the window ends the program with 0', async () => {
  const other = await openPage(backend, '/settings');
  try {
    assert.equal(other.response.status(), 200);
    assert.match(other.response.headers()['content-type'], /text\/html/);
    const missing = await other.page.request.get(backend.url + '/assets/missing.js');
    assert.equal(missing.status(), 404);
    const noToken = await other.page.request.post(backend.url + '/__bridge/invoke', {
      data: { cmd: 'get_storage_path', args: {} },
    });
    assert.equal(noToken.status(), 403);
    // Replies go uncompressed even to a browser that accepts brotli (compressing a large reply took
    // longer than the command).
    const reply = await other.page.request.post(backend.url + '/__bridge/invoke', {
      headers: { 'X-Kolvanet-Token': backend.token, 'Accept-Encoding': 'br, gzip' },
      data: { cmd: 'get_storage_path', args: {} },
    });
    assert.equal(reply.status(), 200);
    assert.equal(reply.headers()['content-encoding'], undefined);
    const script = await other.page.request.get(backend.url + '/', { headers: { 'Accept-Encoding': 'br' } });
    assert.equal(script.headers()['content-encoding'], undefined);
    other.page.evaluate(() => window.__kolvanetBridge.closeWindow()).catch(() => {});
    assert.equal(await backend.exited, 0);
  } finally {
    await other.close();
  }
});
