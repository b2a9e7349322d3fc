// The settings, asset report and duplicate clean-up pages against the real back end, in one browser,
// over a scanned drive that holds one picture three times (made with ImageMagick): the settings page
// shows and changes the automatic-indexing switch, the report shows the drive's totals as the file
// system counts them, and the duplicate page finds the copies, moves one to the Trash, and after a
// deletion on the picture tab no longer offers the last copy on the identical tab.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readdirSync, rmSync, statSync, utimesSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { startScannedBackend, waitInPage } from './harness.mjs';

let drives;
let root;
let backend;
let session;

const MODIFIED = new Date(2022, 2, 4, 9, 30, 0);
const sha256 = (path) => execFileSync('sha256sum', [path], { encoding: 'utf8' }).split(' ')[0];

before(async () => {
  drives = mkdtempSync(join(tmpdir(), 'kolvanet-drives-'));
  root = join(drives, 'D');
  mkdirSync(join(drives, 'C'), { recursive: true });
  for (const dir of ['photos', 'backup', 'notes']) mkdirSync(join(root, dir), { recursive: true });
  const original = join(root, 'photos', 'lake.jpg');
  execFileSync('convert', ['-seed', '7', '-size', '160x120', 'plasma:fractal', '-quality', '95', original]);
  copyFileSync(original, join(root, 'backup', 'lake.jpg'));
  copyFileSync(original, join(root, 'photos', 'lake - 副本.jpg'));
  execFileSync('convert', ['-seed', '8', '-size', '150x100', 'plasma:fractal', '-quality', '95', join(root, 'photos', 'hill.jpg')]);
  writeFileSync(join(root, 'notes', 'list.txt'), 'milk\neggs\n');
  for (const path of ['photos/lake.jpg', 'backup/lake.jpg', 'photos/lake - 副本.jpg', 'photos/hill.jpg', 'notes/list.txt']) utimesSync(join(root, path), MODIFIED, MODIFIED);
  const map = join(drives, 'drives.json');
  writeFileSync(map, JSON.stringify({ C: { root: join(drives, 'C'), kind: 'Fixed' }, D: { root, kind: 'Fixed' } }));
  // The Trash of this user's data folder lies inside the fixture.
  ({ backend, session } = await startScannedBackend({ KOLVANET_DRIVE_MAP: map, XDG_DATA_HOME: join(drives, 'share') }));
});

after(async () => {
  await session?.close();
  await backend?.stop();
  if (drives) rmSync(drives, { recursive: true, force: true });
});

// Every file of the drive as the file system lists it.
function driveFiles(dir = root) {
  return readdirSync(dir, { withFileTypes: true }).flatMap((e) => (e.isDirectory() ? driveFiles(join(dir, e.name)) : [join(dir, e.name)]));
}

// Goes to a page through the sidebar, as the user does.
async function openFromSidebar(item, path) {
  const { page } = session;
  await page.locator(`.source-sidebar [data-item="${item}"]`).click();
  await page.waitForURL((u) => u.pathname === path);
}

const invoke = (cmd, args) => session.page.evaluate(([c, a]) => window.__kolvanetBridge.invoke(c, a), [cmd, args]);

test('the settings page shows the automatic-indexing switch and changes it in the back end', async () => {
  const { page } = session;
  await openFromSidebar('settings', '/settings');
  const select = page.locator('[data-row="auto-index"] select');
  await page.locator('[data-row="stats"]', { hasText: '5 文件' }).waitFor();
  assert.equal(await select.inputValue(), 'on');
  await select.selectOption({ label: '关闭' });
  await page.locator('[data-row="auto-index"] .settings-hint.auto-off').waitFor();
  await waitInPage(page, () => window.__kolvanetBridge.invoke('get_auto_index').then((on) => on === false));
  await select.selectOption({ label: '开启' });
  await waitInPage(page, () => window.__kolvanetBridge.invoke('get_auto_index').then((on) => on === true));
  assert.deepEqual(session.errors, []);
});

test('the report shows the totals of the scanned drive', async () => {
  const { page } = session;
  const files = driveFiles();
  const bytes = files.reduce((n, f) => n + statSync(f).size, 0);
  await openFromSidebar('report', '/report');
  await page.locator('.report-heading').waitFor();
  const value = (label) => page.locator(`[data-figure="${label}"] .report-figure-value`).innerText();
  assert.equal(await value('文件总数'), String(files.length));
  // A total that would read "0 MB" reads in whole KB.
  assert.equal(await value('数据总量'), Math.round(bytes / 1048576) > 0 ? Math.round(bytes / 1048576) + ' MB' : Math.round(bytes / 1024) + ' KB');
  assert.equal(await value('覆盖来源'), '1 个');
  assert.equal(await value('时间跨度'), '2022 \u2014 2022');
  assert.match(await page.locator('.report-scope').innerText(), /^扫描范围：D盘 · 生成于 \d{4}-\d{2}-\d{2} \d{2}:\d{2}$/);
  const types = await page.locator('[data-panel="types"] .report-row').evaluateAll((rows) => rows.map((r) => r.querySelector('.report-bar').textContent));
  assert.deepEqual(types, ['4 张', '0 段', '1 份', '0 件']);
  assert.deepEqual(await page.locator('.trend-column').evaluateAll((cols) => cols.map((c) => c.title)), ['2022年：照片4 视频0 文档1']);
  assert.equal(await page.locator('.large-files tbody tr').count(), 5);
  assert.deepEqual(session.errors, []);
});

test('the duplicate page finds the copies and moves one to the Trash', async () => {
  const { page } = session;
  const copy = join(root, 'photos', 'lake - 副本.jpg');
  const digest = sha256(copy);
  await openFromSidebar('ai-dedup', '/ai-dedup');
  await page.locator('.dedup-scope-toggle').click();
  await page.locator('.dedup-chip[data-source="D盘"] input').check();
  await page.locator('.dedup-start-button').click();
  // The run ends with every layer answered (a layer this build lacks answers with no groups).
  await page.locator('.dedup-tab[data-tab="semantic"]', { hasText: '(' }).waitFor({ timeout: 120_000 });
  await page.locator('.dedup-progress').waitFor({ state: 'detached' });
  await page.locator('.dedup-chip[data-source="D盘"] .dedup-chip-count', { hasText: '·已去重' }).waitFor();
  assert.equal(await page.locator('.dedup-tab[data-tab="sha256"]').innerText(), ' 完全相同(1)');

  const group = page.locator('.dedup-group');
  await group.waitFor();
  assert.equal(await group.locator('.dedup-tile').count(), 3);
  assert.equal(await group.locator('.dedup-tile.best').count(), 1);
  const tile = group.locator(`.dedup-tile[title="${copy}"]`);
  const id = Number(await tile.getAttribute('data-id'));
  assert.equal(await tile.locator('.dedup-mark').innerText(), '副本');

  await tile.locator('input[type="checkbox"]').check();
  await page.getByRole('button', { name: '删除选中项' }).click();
  const dialog = page.getByRole('dialog', { name: '确认删除' });
  await dialog.getByText('本机和U盘/移动硬盘的文件将移入各自的回收站，可以恢复；手机没有回收站，手机文件将直接删除。').waitFor();
  await dialog.getByRole('button', { name: '确认删除' }).click();
  await page.locator('.dedup-toast', { hasText: '已删除 1 个文件' }).waitFor();
  await page.locator(`.dedup-tile[data-id="${id}"]`).waitFor({ state: 'detached' });
  assert.equal(await group.locator('.dedup-group-count').innerText(), '1 原件 + 1 副本 · ' + (2 * statSync(join(root, 'photos', 'lake.jpg')).size / 1024).toFixed(1) + ' KB');

  // On the disk: gone from the drive, whole in the Trash; in the catalogue: gone; in the stored
  // results: gone too, so the page loaded again does not bring it back.
  assert.equal(existsSync(copy), false);
  const trashed = join(drives, 'share', 'Trash', 'files', 'lake - 副本.jpg');
  assert.equal(sha256(trashed), digest);
  assert.equal(await invoke('get_file_detail', { filePath: copy }), null);
  const stored = await invoke('get_dedup_groups', { layer: 'sha256', offset: 0, limit: 30 });
  assert.deepEqual(stored.groups[0].files.map((f) => f.file_id).includes(id), false);
  assert.deepEqual(session.errors, []);
});

test('a deletion on the picture tab leaves the identical tab without the last copy; likeness deletions say they are not identical', async () => {
  const { page } = session;
  const pair = [join(root, 'photos', 'lake.jpg'), join(root, 'backup', 'lake.jpg')];
  const digest = sha256(pair[0]);
  await page.locator('.dedup-tab[data-tab="phash"]').click();
  const group = page.locator('.dedup-group');
  await group.waitFor();
  await page.locator('[aria-label="智能选择"]').selectOption({ label: '全选本页' });
  await page.locator('[aria-label="智能选择"]').selectOption({ label: '全选本页副本' });
  await page.getByRole('button', { name: '删除选中项' }).click();
  const dialog = page.getByRole('dialog', { name: '确认删除' });
  await dialog.getByText('「视觉相似」中的文件只是相似，并非完全相同：请确认要删除的文件没有保留价值。').waitFor();
  // For good, a second confirmation says again that they are not identical; cancelled, nothing goes.
  await dialog.locator('[data-mode="permanent"] input').check();
  await dialog.getByRole('button', { name: '确认删除' }).click();
  const second = page.getByRole('dialog', { name: '再次确认' });
  await second.getByText(/并非完全相同。永久删除后无法恢复/).waitFor();
  await second.getByRole('button', { name: '取消' }).click();
  await second.waitFor({ state: 'detached' });
  assert.deepEqual(pair.map(existsSync), [true, true]);

  await page.getByRole('button', { name: '删除选中项' }).click();
  await dialog.getByRole('button', { name: '确认删除' }).click();
  await page.locator('.dedup-toast', { hasText: '已删除 1 个文件' }).waitFor();
  const left = pair.filter(existsSync);
  assert.equal(left.length, 1);

  // The identical tab was read again: its group fell to one file and is offered no more.
  await page.locator('.dedup-tab[data-tab="sha256"]', { hasText: '完全相同(0)' }).waitFor();
  await page.locator('.dedup-tab[data-tab="sha256"]').click();
  await page.locator('.dedup-group').waitFor({ state: 'detached' });
  // Asked anyway (the ids of a stale page), the back end keeps the last copy.
  const ids = await page.evaluate(async (paths) => {
    const detail = await window.__kolvanetBridge.invoke('get_file_detail', { filePath: paths[0] });
    return [detail.file_id];
  }, left);
  const result = await invoke('delete_duplicates', { fileIds: ids, deleteMode: 'permanent', notIdenticalConfirmed: true });
  assert.equal(result.files_deleted, 0);
  assert.equal(sha256(left[0]), digest);
  assert.deepEqual(session.errors, []);
});
