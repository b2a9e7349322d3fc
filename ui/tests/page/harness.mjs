// Page tests without a back end: the built page (ui/dist) served from a small static server with the
// window's content policy, Debian's Chromium through playwright-core (one browser per test file, a new
// context for each page), the fake back end installed before the page loads and, when asked,
// Playwright's fake clock.
//
//   const server = await serveDist();
//   const session = await openFakePage(server, '/', { backend: { agreed: false }, clock: 'paused' });
//   await session.page.evaluate(() => window.__fake.emit('ai:ready', false));
//   await session.close(); await server.close();
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { after, before } from 'node:test';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, extname, join, normalize } from 'node:path';
import { fileURLToPath } from 'node:url';
import { newSharedContext } from '../chromium.mjs';
import { build } from 'vite';
import { installFakeBackend } from './fake-backend.js';

const UI = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
const CSP =
  "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; connect-src 'none'; object-src 'none'; base-uri 'none'";
const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.png': 'image/png', '.jpg': 'image/jpeg', '.jpeg': 'image/jpeg' };
// Builds the page with the component stage (tests/page/kit) into a temporary folder.
async function buildKit() {
  const out = mkdtempSync(join(tmpdir(), 'kolvanet-kit-'));
  await build({
    root: UI,
    configFile: join(UI, 'vite.config.js'),
    logLevel: 'error',
    build: { outDir: out, emptyOutDir: true, rolldownOptions: { input: join(UI, 'tests/page/kit/index.html') } },
  });
  return out;
}

// Serves the page on 127.0.0.1; "/" and every route answer index.html, as the window's scheme does.
export async function serveDist() {
  const DIST = await buildKit();
  const INDEX = join(DIST, 'tests/page/kit/index.html');
  const server = createServer((req, res) => {
    const path = normalize(decodeURIComponent(new URL(req.url, 'http://x').pathname)).replace(/^(\.\.[/\\])+/, '');
    let file = join(DIST, path);
    if (!file.startsWith(DIST) || !existsSync(file) || path === '/' || !extname(path)) file = INDEX;
    res.writeHead(200, { 'Content-Type': TYPES[extname(file)] ?? 'application/octet-stream', 'Content-Security-Policy': CSP });
    res.end(readFileSync(file));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { url: `http://127.0.0.1:${server.address().port}`, close: () =>
      new Promise((r) => server.close(r)).then(() => rmSync(DIST, { recursive: true, force: true })),
  };
}

// For one test file: serves the built page before its tests and answers withPage(path, options, body),
// which opens a fresh page against the fake back end, runs body(session) and fails on any page error.
export function fakePageSuite() {
  let server;
  before(async () => {
    server = await serveDist();
  });
  after(async () => {
    await server?.close();
  });
  return async function withPage(path, options, body) {
    const session = await openFakePage(server, path, options);
    try {
      await body(session);
      assert.deepEqual(session.errors, []);
    } finally {
      await session.close();
    }
  };
}

// The arguments of every call of one command so far.
export const callsOf = (page, cmd) =>
  page.evaluate((c) => window.__fake.calls.filter((x) => x.cmd === c).map((x) => x.args), cmd);

// Resolves once the page has handled the work queued before this call, for checks that something
// did not happen. React renders and runs a render's effects from MessageChannel tasks, which the
// paused clock does not hold back; under the paused clock a render never yields part-way (its time
// slices are measured by the faked clock), and a few message hops let every queued one run first.
export const settled = (page) =>
  page.evaluate(async () => {
    for (let hop = 0; hop < 3; hop++)
      await new Promise((resolve) => {
        const channel = new MessageChannel();
        channel.port1.onmessage = () => resolve();
        channel.port2.postMessage(null);
      });
  });

// Moves the paused clock on by `ms` once the page has settled, so that a timer an effect of the last
// render sets is already counted from the time the render happened.
export async function advance(page, ms) {
  await settled(page);
  await page.clock.runFor(ms);
}

// `clock: 'paused'` installs Playwright's fake clock stopped, so that only page.clock.runFor /
// fastForward move the page's timers: a test never lets real time decide what it sees. (A running
// fake clock would go on in real time, and a slow machine would see timers fire early.)
export async function openFakePage(server, path = '/', { backend = {}, clock = false } = {}) {
  const context = await newSharedContext({ viewport: { width: 1400, height: 860 } });
  let page;
  try {
    await context.addInitScript(installFakeBackend, backend);
    page = await context.newPage();
    if (clock === 'paused') {
      // Installed running ten minutes early: pausing can only move the clock forward, and a loaded
      // machine may take seconds between the two calls.
      await page.clock.install({ time: new Date('2024-06-01T09:50:00') });
      await page.clock.pauseAt(new Date('2024-06-01T10:00:01'));
    } else if (clock) {
      throw new Error("the page's clock is installed paused only: clock: 'paused'");
    }
  } catch (err) {
    await context.close().catch(() => {});
    throw err;
  }
  const errors = [];
  page.on('pageerror', (e) => errors.push(e));
  await page.goto(server.url + path);
  return {
    page,
    errors,
    calls: () => page.evaluate(() => window.__fake.calls.map((c) => c.cmd)),
    emit: (event, payload) => page.evaluate(([e, p]) => window.__fake.emit(e, p), [event, payload]),
    close: () => context.close(),
  };
}
