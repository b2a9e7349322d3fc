// Debian's Chromium for the page tests, started the one way this machine allows: headless, no
// sandbox (root), no background networking, in a fresh profile. Never downloads a browser.
import { spawnSync } from 'node:child_process';
import { randomUUID } from 'node:crypto';
import { mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after } from 'node:test';
import { chromium } from 'playwright-core';

const CHROMIUM_FLAGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--no-first-run',
];

// A browser context in a new profile folder (named with the prefix); `options` adds launch options.
export async function launchChromium(prefix, options = {}) {
  const profile = mkdtempSync(join(tmpdir(), prefix));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: CHROMIUM_FLAGS,
    ...options,
  });
  open.set(context, profile);
  context.on('close', () => open.delete(context));
  // Waits end when what they wait for happens; the limit only ends a test that hangs, and is far
  // beyond what a loaded two-core machine needs.
  context.setDefaultTimeout(120_000);
  return { context, profile };
}

// Browsers launched and not closed yet: context → profile folder.
const open = new Map();

// One browser for the whole test file, started at its first use: each test opens a context of its
// own in it (no cookies, storage or scripts shared), so tests stay apart without a browser start each.
// The mark on its command line names this browser alone, for killing it should it not close.
const MARK = '--kolvanet-test-browser=' + randomUUID();
let shared = null;

export async function newSharedContext(options = {}) {
  shared ??= chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: [...CHROMIUM_FLAGS, MARK],
  });
  const context = await (await shared).newContext(options);
  context.setDefaultTimeout(120_000);
  return context;
}

// Closes the shared browser within 30 s, else kills it.
async function closeShared() {
  if (!shared) return;
  const browser = shared;
  shared = null;
  let timer;
  const waited = new Promise((resolve) => {
    timer = setTimeout(resolve, 30_000);
  });
  await Promise.race([browser.then((b) => b.close()).catch(() => {}), waited]);
  clearTimeout(timer);
  spawnSync('pkill', ['-KILL', '-f', '--', MARK]);
}

// Closes every browser still open, such as one whose test failed or timed out part-way: a running
// browser would keep the test file's process, and so the whole run, from ever ending. A browser that
// does not close within 30 s is killed.
export async function closeAllChromium() {
  for (const [context, profile] of [...open]) {
    let timer;
    const waited = new Promise((resolve) => {
      timer = setTimeout(resolve, 30_000);
    });
    await Promise.race([context.close().catch(() => {}), waited]);
    clearTimeout(timer);
    spawnSync('pkill', ['-KILL', '-f', '--', `--user-data-dir=${profile}`]);
    open.delete(context);
  }
  await closeShared();
}

// Each test file runs in a process of its own; its browsers go with its last hook.
after(closeAllChromium);
