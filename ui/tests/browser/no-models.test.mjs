// Picture search against the real back end without the models: none in the data folder and the
// maker's service out of reach, so every load fails. The search box in AI mode and "find similar" then
// say why they found nothing (the frame's model notice, and a line saying the search could not run),
// never "未找到". One browser for the file.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { openPage, startBackend } from './harness.mjs';

let drives;
let backend;
let session;
let picture;

before(async () => {
  drives = mkdtempSync(join(tmpdir(), 'kolvanet-drives-'));
  const photos = join(drives, 'D', 'photos');
  mkdirSync(join(drives, 'C'), { recursive: true });
  mkdirSync(photos, { recursive: true });
  picture = join(photos, 'red.jpg');
  execFileSync('convert', ['-size', '64x48', 'xc:red', picture]);
  const map = join(drives, 'drives.json');
  writeFileSync(map, JSON.stringify({ C: { root: join(drives, 'C'), kind: 'Fixed' }, D: { root: join(drives, 'D'), kind: 'Fixed' } }));
  backend = await startBackend({ env: { KOLVANET_DRIVE_MAP: map, XDG_DATA_HOME: join(drives, 'share') } });
  // The maker's service, where missing models are fetched from, at a port that refuses at once.
  execFileSync('sqlite3', ['-cmd', '.timeout 5000', join(backend.dataDir, 'kolvanet.db'),
    "INSERT OR REPLACE INTO key_value (key, value) VALUES ('service_base_url', 'https://127.0.0.1:9')"]);
  session = await openPage(backend, '/');
  await session.page.evaluate(async () => {
    await window.__kolvanetBridge.invoke('set_privacy_agreed');
    return window.__kolvanetBridge.invoke('scan_source', { sourceType: 'local' });
  });
});

after(async () => {
  await session?.close();
  await backend?.stop();
  if (drives) rmSync(drives, { recursive: true, force: true });
});

const notice = () => session.page.getByRole('dialog', { name: 'AI 模型未就绪' });

async function dismissNotice() {
  const text = await notice().innerText();
  for (const part of ['模型文件缺失', '/models/', '下次使用 AI 功能时会重新加载']) assert.ok(text.includes(part), part);
  await notice().getByRole('button', { name: '知道了' }).click();
  await notice().waitFor({ state: 'detached' });
}

test('the search box in AI mode says the models are missing instead of "not found"', async () => {
  const { page } = session;
  await page.goto(backend.url + '/search?q=' + encodeURIComponent('一只红色的猫') + '&ai=1');
  await notice().waitFor();
  await dismissNotice();
  await page.locator('.search-empty .search-picture-failure', { hasText: 'AI 模型尚未就绪，暂时无法按画面内容搜索' }).waitFor();
  assert.equal(await page.getByText('未找到', { exact: false }).count(), 0);

  // A name that matches: its row shows, with the line that says the pictures were not searched.
  await page.goto(backend.url + '/search?q=red&ai=1');
  await notice().waitFor();
  await dismissNotice();
  await page.locator('.search-row', { hasText: 'red.jpg' }).waitFor();
  await page.locator('.search-results .search-picture-failure', { hasText: 'AI 模型尚未就绪' }).waitFor();
  assert.deepEqual(session.errors, []);
});

test('"find similar" says the models are missing instead of "no similar pictures"', async () => {
  const { page } = session;
  await page.goto(backend.url + '/preview?path=' + encodeURIComponent(picture));
  await page.locator('.photo-preview .info-row', { hasText: 'red.jpg' }).waitFor();
  await page.getByRole('button', { name: '🔍 找相似的' }).click();
  await notice().waitFor();
  await dismissNotice();
  const section = page.locator('.similar-section');
  await section.getByText('AI 模型尚未就绪，暂时无法查找相似图片').waitFor();
  assert.equal(await section.getByText('未找到相似图片', { exact: false }).count(), 0);

  // The find-similar view opened from a file's menu.
  await page.goto(backend.url + '/preview?path=' + encodeURIComponent(picture) + '&similar=1');
  await notice().waitFor();
  await dismissNotice();
  await page.locator('.similar-view .preview-message', { hasText: 'AI 模型尚未就绪，暂时无法查找相似图片' }).waitFor();
  assert.equal(await page.getByText('未找到相似图片', { exact: false }).count(), 0);
  assert.deepEqual(session.errors, []);
});
