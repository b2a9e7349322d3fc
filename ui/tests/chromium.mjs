// Debian's Chromium for the page tests, started the one way this machine allows: headless, no
// sandbox (root), no background networking, in a fresh profile. Never downloads a browser.
import { mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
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
  // Waits end when what they wait for happens; the limit only ends a test that hangs, and is far
  // beyond what a loaded two-core machine needs.
  context.setDefaultTimeout(120_000);
  return { context, profile };
}
