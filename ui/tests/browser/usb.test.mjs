// A removable drive against the real back end: the device monitor records it as attached, the frame
// offers it for a scan, the scan runs in the background and its "usb-scan:done" closes the offer and
// puts the drive with its count in the sidebar; unplugged, it stays there marked offline.
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';
import { invokeBackend, openPage, startBackend } from './harness.mjs';

let drives;
let backend;
let map;

before(async () => {
  drives = mkdtempSync(join(tmpdir(), 'kolvanet-drives-'));
  for (const [path, text] of [
    ['C/.keep', ''],
    ['E/DCIM/one.jpg', 'not really a picture'],
    ['E/DCIM/two.jpg', 'not really a picture either'],
    ['E/readme.txt', 'hello'],
  ]) {
    mkdirSync(join(drives, path, '..'), { recursive: true });
    writeFileSync(join(drives, path), text);
  }
  map = join(drives, 'drives.json');
  writeFileSync(map, JSON.stringify({ C: { root: join(drives, 'C'), kind: 'Fixed' }, E: { root: join(drives, 'E'), kind: 'Removable' } }));
  backend = await startBackend({ env: { KOLVANET_DRIVE_MAP: map } });
});

after(async () => {
  await backend?.stop();
  if (drives) rmSync(drives, { recursive: true, force: true });
});

test('an attached removable drive is offered, scanned in the background, listed with its count, and goes offline', async () => {
  await invokeBackend(backend, 'set_privacy_agreed');
  // The device monitor records the drive shortly after start-up; the page opened then offers it.
  while (!(await invokeBackend(backend, 'get_online_usb')).includes('E盘')) await sleep(50);
  const session = await openPage(backend, '/');
  const { page } = session;
  try {
    const dialog = page.locator('.new-source-usb');
    await dialog.locator('.new-source-question', { hasText: '检测到U盘/移动硬盘(E盘)，是否对其中的数字资产扫描索引？' }).waitFor();
    await dialog.getByRole('button', { name: '开始扫描' }).click();
    await dialog.waitFor({ state: 'detached' });
    const sources = await page.evaluate(() => window.__kolvanetBridge.invoke('get_sources'));
    assert.deepEqual(sources.map((s) => [s.name, s.count]), [['E盘', 3]]);
    const item = page.locator('.source-sidebar .sidebar-item', { hasText: 'E盘' });
    await item.locator('.sidebar-count', { hasText: '3' }).waitFor();
    assert.equal(await item.locator('.sidebar-offline').count(), 0);

    // Unplugged: the drive table no longer has E; the monitor's "source:removed" reaches the page.
    writeFileSync(map, JSON.stringify({ C: { root: join(drives, 'C'), kind: 'Fixed' } }));
    await item.locator('.sidebar-offline', { hasText: '离线' }).waitFor();
    assert.deepEqual(await page.evaluate(() => window.__kolvanetBridge.invoke('get_online_usb')), []);
    assert.deepEqual(session.errors, []);
  } finally {
    await session.close();
  }
});
