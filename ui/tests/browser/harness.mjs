// Shared set-up of the browser tests: the real back end (a test build of kolvanet, started from a
// link in a temporary folder, without a window, serving the page through its loopback test bridge)
// and Debian's Chromium driven by playwright-core.
//
//   const backend = await startBackend();     // { url, token, dataDir, exited, stop() }
//   startBackend({ env, models })              // models: a folder copied to the data folder's models
//   const { page, close } = await openPage(backend, '/');
//   await page.evaluate(() => window.__kolvanetBridge.invoke('get_storage_path'));
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { copyFileSync, cpSync, existsSync, linkSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { after, before } from 'node:test';
import { launchChromium } from '../chromium.mjs';

function sleep(ms) {
  return new Promise((r) => setTimeout(r, ms));
}

// A hard link where the file system allows one (the sanitizer build is hundreds of megabytes), a copy
// elsewhere.
function place(from, to) {
  try {
    linkSync(from, to);
  } catch {
    copyFileSync(from, to);
  }
}

export async function startBackend({ env = {}, models = null } = {}) {
  const program = process.env.KOLVANET_PROGRAM;
  if (!program) throw new Error('KOLVANET_PROGRAM names the kolvanet test build');
  const dir = mkdtempSync(join(tmpdir(), 'kolvanet-browser-'));
  place(program, join(dir, 'kolvanet'));
  // The ONNX Runtime library is looked for beside the program.
  const runtime = join(dirname(program), 'libonnxruntime.so.1');
  if (existsSync(runtime)) place(runtime, join(dir, 'libonnxruntime.so.1'));
  if (models) cpSync(models, join(dir, 'data', 'models'), { recursive: true });
  const bridgeFile = join(dir, 'bridge.txt');
  const child = spawn(join(dir, 'kolvanet'), [], {
    cwd: dir,
    env: { ...process.env, ...env, KOLVANET_TEST_HEADLESS: '1', KOLVANET_TEST_BRIDGE_FILE: bridgeFile },
    stdio: ['ignore', 'inherit', 'inherit'],
  });
  const exited = new Promise((resolve) => child.on('exit', (code) => resolve(code)));
  // Until the program has written its bridge address, or has ended (a hang ends with the test's limit).
  while (!existsSync(bridgeFile)) {
    if (child.exitCode !== null) throw new Error(`kolvanet exited with ${child.exitCode}`);
    await sleep(50);
  }
  const [url, token] = readFileSync(bridgeFile, 'utf8').trim().split('\n');
  return {
    url,
    token,
    dataDir: join(dir, 'data'),
    exited,
    async stop() {
      if (child.exitCode === null) {
        child.kill('SIGTERM');
        await exited;
      }
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

// Calls a command of the back end from the test itself, as the page would; resolves with its value.
export async function invokeBackend(backend, cmd, args = {}) {
  const response = await fetch(backend.url + '/__bridge/invoke', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', 'X-Kolvanet-Token': backend.token },
    body: JSON.stringify({ cmd, args }),
  });
  const reply = await response.json();
  if (!reply.ok) throw new Error(`${cmd}: ${reply.value}`);
  return reply.value;
}

// Opens the page at path in a fresh browser profile, with the bridge pointed at the back end.
export async function openPage(backend, path = '/') {
  const { context, profile } = await launchChromium('kolvanet-chromium-');
  await context.addInitScript((token) => {
    globalThis.__KOLVANET_TEST_BRIDGE__ = { token };
  }, backend.token);
  const page = context.pages()[0] ?? (await context.newPage());
  const errors = [];
  page.on('pageerror', (e) => errors.push(e));
  const response = await page.goto(backend.url + path);
  return {
    page,
    response,
    errors,
    async close() {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

// The real back end on the drives of `env`, the agreement given and every fixed drive scanned, with a
// page open on it (loaded again after the scan, so that no first-run dialog shows).
export async function startScannedBackend(env) {
  const backend = await startBackend({ env });
  let session;
  try {
    session = await openPage(backend, '/');
    await session.page.evaluate(async () => {
      await window.__kolvanetBridge.invoke('set_privacy_agreed');
      return window.__kolvanetBridge.invoke('scan_source', { sourceType: 'local' });
    });
    await session.page.reload();
  } catch (err) {
    await session?.close();
    await backend.stop();
    throw err;
  }
  return { backend, session };
}

// Runs fn on the page at path and checks that the page threw no error meanwhile.
export async function withPage(backend, path, fn) {
  const session = await openPage(backend, path);
  try {
    await fn(session.page);
    assert.deepEqual(session.errors, []);
  } finally {
    await session.close();
  }
}

// For one test file: temporary drives holding `files` ([path, text] pairs, each path starting with its
// drive letter), a drive map giving each drive of `kinds` its folder, and the real back end on them,
// started before the file's tests and stopped after them. The answer's `backend` is set by then.
export function backendOnDrives(files, kinds = { C: 'Fixed', D: 'Fixed' }) {
  const suite = { drives: null, backend: null };
  before(async () => {
    suite.drives = mkdtempSync(join(tmpdir(), 'kolvanet-drives-'));
    for (const [path, text] of files) {
      mkdirSync(join(suite.drives, path, '..'), { recursive: true });
      writeFileSync(join(suite.drives, path), text);
    }
    const map = join(suite.drives, 'drives.json');
    const entries = Object.entries(kinds).map(([letter, kind]) => [letter, { root: join(suite.drives, letter), kind }]);
    for (const [letter] of entries) mkdirSync(join(suite.drives, letter), { recursive: true });
    writeFileSync(map, JSON.stringify(Object.fromEntries(entries)));
    suite.backend = await startBackend({ env: { KOLVANET_DRIVE_MAP: map } });
  });
  after(async () => {
    await suite.backend?.stop();
    if (suite.drives) rmSync(suite.drives, { recursive: true, force: true });
  });
  return suite;
}

// Waits until `predicate(arg)`, run in the page, answers true; it may answer a promise (a bridge
// call). Playwright's waitForFunction takes the promise itself for a true answer and returns at
// once, so it cannot wait on the back end. One animation frame passes between tries; the test's
// own timeout bounds the wait.
export async function waitInPage(page, predicate, arg) {
  while (!(await page.evaluate(predicate, arg))) await page.evaluate(() => new Promise((r) => requestAnimationFrame(r)));
}
