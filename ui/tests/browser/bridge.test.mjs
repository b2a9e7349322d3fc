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
    const stop = b.listen('test:text', (e) => seen.push(e.payload));
    const reply = await b.invoke('test_emit_text', { content });
    for (let i = 0; i < 100 && seen.length === 0; i++) await new Promise((r) => setTimeout(r, 20));
    stop();
    return { reply, seen };
  }, text);
  assert.equal(got.reply, text);
  assert.deepEqual(got.seen, [text]);
});

test('a long synchronous command leaves the back end responsive and its events arrive while it runs', async () => {
  const r = await session.page.evaluate(async () => {
    const b = window.__kolvanetBridge;
    const t0 = performance.now();
    const progress = [];
    const stop = b.listen('test:progress', (e) => progress.push({ ...e.payload, at: performance.now() - t0 }));
    const long = b.invoke('test_sleep_with_progress', { count: 5, limit: 300 }).then((v) => ({ v, at: performance.now() - t0 }));
    // The main loop answers a facility call while the command thread sleeps.
    await new Promise((res) => setTimeout(res, 100));
    const version = await b.invoke('plugin:app|version');
    const versionAt = performance.now() - t0;
    const done = await long;
    stop();
    return { progress, done, version, versionAt };
  });
  assert.equal(r.done.v, 5);
  assert.equal(r.version, '1.8.0');
  assert.ok(r.versionAt < 900, `the facility call waited for the command (${r.versionAt} ms)`);
  assert.deepEqual(
    r.progress.map((p) => p.step),
    [1, 2, 3, 4, 5],
  );
  assert.ok(r.progress.every((p) => p.steps === 5));
  // The first steps were seen long before the command ended.
  assert.ok(r.progress[0].at < r.done.at - 600, `first event at ${r.progress[0].at} ms, reply at ${r.done.at} ms`);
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
    other.page.evaluate(() => window.__kolvanetBridge.closeWindow()).catch(() => {});
    assert.equal(await backend.exited, 0);
  } finally {
    await other.close();
  }
});
