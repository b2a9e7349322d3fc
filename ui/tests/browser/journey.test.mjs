// The main road a new user takes, in one browser against the real back end, over a drive of files
// made with real tools (ImageMagick, exiftool, heif-enc, ffmpeg, zip; the PDF is checked by
// pdftotext): the first run's agreement and consent, the scan, the home page with its memory, the
// timeline by year, name search (spaces, CJK, "%"), picture-content search with the small test models,
// the preview's EXIF rows and an upright portrait, a new tag, duplicates moved to the Trash (with its
// .trashinfo, nothing else touched), the report, the settings, a cloud drive against its loopback fake,
// and deleting all data, which leaves the user's files as they were.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync, utimesSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, relative } from 'node:path';
import { createInterface } from 'node:readline';
import { after, before, test } from 'node:test';
import { openPage, startBackend, waitInPage } from './harness.mjs';

let drives;
let root;
let backend;
let session;
let cloud;
const heic = commandExists('heif-enc');

function commandExists(name) {
  try {
    execFileSync('sh', ['-c', `command -v ${name}`], { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
}

const pad = (n) => String(n).padStart(2, '0');
// A local date `years` years and `days` days before today, at noon.
function dayBefore(years, days) {
  const d = new Date();
  d.setHours(12, 0, 0, 0);
  d.setFullYear(d.getFullYear() - years);
  d.setDate(d.getDate() - days);
  return d;
}
const exifTime = (d) => `${d.getFullYear()}:${pad(d.getMonth() + 1)}:${pad(d.getDate())} ${pad(d.getHours())}:${pad(d.getMinutes())}:00`;
const isoDay = (d) => `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;

// The pictures: [path on D, ImageMagick source, size, capture date, camera]. The dates lie well away
// from today's month and day, except the memory's, exactly three years ago.
const FAMILY = dayBefore(6, 75);
const BEACH = dayBefore(5, 120);
const PORTRAIT = dayBefore(4, 200);
const FLOWER = dayBefore(2, 90);
const MEMORY = dayBefore(3, 0);
const PHOTOS = [
  ['照片/春节 2020/全家 福.jpg', 'gradient:navy-skyblue', '96x64', FAMILY, 'Vessimo Cam 1'],
  // Over 10 KB, as the duplicate finder asks of its candidates.
  ['照片/海边/海边 日落 100%.jpg', 'plasma:fractal', '320x240', BEACH, 'Vessimo Cam 2'],
  ['照片/portrait.jpg', 'gradient:darkgreen-lime', '60x40', PORTRAIT, 'Vessimo Phone'],
  ['照片/flower.jpg', 'xc:red', '64x64', FLOWER, 'Vessimo Cam 3'],
  ['照片/回忆/三年前.jpg', 'gradient:blue-gray', '64x48', MEMORY, 'Vessimo Cam 4'],
];
const COPIES = ['备份/海边 日落 100%.jpg', '照片/海边/海边 日落 100% - 副本.jpg'];
const HEIC_DAY = dayBefore(1, 60);
const CLIP_DAY = dayBefore(1, 150);

// A one-page PDF with a text line, written as its format describes (no PDF writer is installed).
function pdf(text) {
  const stream = `BT /F1 18 Tf 40 100 Td (${text}) Tj ET`;
  const objects = [
    '<< /Type /Catalog /Pages 2 0 R >>',
    '<< /Type /Pages /Kids [3 0 R] /Count 1 >>',
    '<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 200] /Resources << /Font << /F1 4 0 R >> >> /Contents 5 0 R >>',
    '<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>',
    `<< /Length ${stream.length} >>\nstream\n${stream}\nendstream`,
  ];
  let out = '%PDF-1.4\n';
  const offsets = objects.map((o, i) => {
    const at = out.length;
    out += `${i + 1} 0 obj\n${o}\nendobj\n`;
    return at;
  });
  const xref = out.length;
  out += `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n` + offsets.map((o) => String(o).padStart(10, '0') + ' 00000 n \n').join('');
  return out + `trailer\n<< /Size ${objects.length + 1} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
}

// A Word document: its XML parts packed by zip.
function docx(file, text) {
  const dir = mkdtempSync(join(tmpdir(), 'kolvanet-docx-'));
  const parts = {
    '[Content_Types].xml':
      '<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">' +
      '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/>' +
      '<Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/></Types>',
    '_rels/.rels':
      '<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">' +
      '<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/></Relationships>',
    'word/document.xml':
      '<?xml version="1.0" encoding="UTF-8"?><w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main">' +
      `<w:body><w:p><w:r><w:t>${text}</w:t></w:r></w:p></w:body></w:document>`,
  };
  for (const [name, content] of Object.entries(parts)) {
    mkdirSync(join(dir, dirname(name)), { recursive: true });
    writeFileSync(join(dir, name), content);
  }
  execFileSync('zip', ['-q', '-X', '-r', file, ...Object.keys(parts)], { cwd: dir });
  rmSync(dir, { recursive: true, force: true });
}

// Every file under a folder with its digest and modification time.
function snapshot(dir) {
  const out = {};
  const walk = (d) => {
    for (const e of readdirSync(d, { withFileTypes: true })) {
      const p = join(d, e.name);
      if (e.isDirectory()) walk(p);
      else out[relative(dir, p)] = execFileSync('sha256sum', [p], { encoding: 'utf8' }).split(' ')[0] + ' ' + statSync(p).mtimeMs;
    }
  };
  walk(dir);
  return out;
}

let expectedYears;
let before_;

before(async () => {
  drives = mkdtempSync(join(tmpdir(), 'kolvanet-journey-'));
  root = join(drives, 'D');
  mkdirSync(join(drives, 'C'), { recursive: true });
  const at = (p) => {
    mkdirSync(dirname(join(root, p)), { recursive: true });
    return join(root, p);
  };
  const touch = (p, d) => utimesSync(join(root, p), d, d);
  for (const [path, source, size, day, camera] of PHOTOS) {
    execFileSync('convert', ['-seed', '7', '-size', size, source, '-quality', '95', at(path)]);
    execFileSync('exiftool', ['-q', '-overwrite_original', `-DateTimeOriginal=${exifTime(day)}`, `-Model=${camera}`, join(root, path)]);
  }
  // Stored 60×40, shown upright as 40×60.
  execFileSync('exiftool', ['-q', '-overwrite_original', '-Orientation#=6', join(root, PHOTOS[2][0])]);
  for (const copy of COPIES) copyFileSync(join(root, PHOTOS[1][0]), at(copy));
  for (const [path, , , day] of PHOTOS) touch(path, day);
  for (const copy of COPIES) touch(copy, BEACH);
  if (heic) {
    const png = join(drives, 'sky.png');
    execFileSync('convert', ['-size', '64x64', 'gradient:skyblue-white', png]);
    execFileSync('heif-enc', ['-q', '60', '-o', at('照片/iphone.heic'), png], { stdio: 'ignore' });
    touch('照片/iphone.heic', HEIC_DAY);
  }
  execFileSync('ffmpeg', ['-v', 'error', '-f', 'lavfi', '-i', 'testsrc=size=64x48:rate=10', '-t', '1', '-pix_fmt', 'yuv420p', at('视频/clip 1.mp4')]);
  touch('视频/clip 1.mp4', CLIP_DAY);
  writeFileSync(at('文档/report.pdf'), pdf('Vessimo annual report'));
  assert.match(execFileSync('pdftotext', [join(root, '文档/report.pdf'), '-'], { encoding: 'utf8' }), /Vessimo annual report/);
  docx(at('文档/笔记 notes.docx'), '会议 notes');
  writeFileSync(at('文档/list 50%.txt'), 'milk\neggs\n');
  for (const p of ['文档/report.pdf', '文档/笔记 notes.docx', '文档/list 50%.txt']) touch(p, CLIP_DAY);
  expectedYears = [...new Set([...PHOTOS.map((p) => p[3]), ...(heic ? [HEIC_DAY] : [])].map((d) => String(d.getFullYear())))].sort().reverse();
  before_ = snapshot(root);

  const map = join(drives, 'drives.json');
  writeFileSync(map, JSON.stringify({ C: { root: join(drives, 'C'), kind: 'Fixed' }, D: { root, kind: 'Fixed' } }));
  // The Trash of this user's data folder lies inside the fixture.
  backend = await startBackend({ env: { KOLVANET_DRIVE_MAP: map, XDG_DATA_HOME: join(drives, 'share') }, models: join(process.env.KOLVANET_TEST_MODELS, 'colour') });
  session = await openPage(backend, '/');
});

after(async () => {
  cloud?.kill('SIGTERM');
  await session?.close();
  await backend?.stop();
  if (drives) rmSync(drives, { recursive: true, force: true });
});

const invoke = (cmd, args) => session.page.evaluate(([c, a]) => window.__kolvanetBridge.invoke(c, a), [cmd, args]);
const images = PHOTOS.length + COPIES.length + (heic ? 1 : 0);
const total = images + 1 + 3;

// From the home page loaded afresh, through the sidebar, as the user goes.
async function openFromSidebar(item, path) {
  const { page } = session;
  await page.goto(backend.url + '/');
  await page.locator(`.source-sidebar [data-item="${item}"]`).click();
  await page.waitForURL((u) => u.pathname === path);
}

test('first run: the agreement, then consent to scan the chosen drive, which fills the home page', async () => {
  const { page } = session;
  if (!heic) test.diagnostic('heif-enc is missing: no HEIC file in the fixture');
  const privacy = page.locator('.privacy-dialog');
  await privacy.getByRole('button', { name: '同意并继续' }).click();
  const consent = page.locator('.consent-dialog');
  await consent.locator('.consent-drive').nth(1).waitFor();
  assert.deepEqual(await consent.locator('.consent-drive').allTextContents(), ['💾 C盘(本地磁盘)', '💾 D盘(本地磁盘)']);
  await consent.locator('input[type="checkbox"]').nth(0).uncheck();
  await consent.getByRole('button', { name: '同意并开始扫描' }).click();
  await page.locator('.scan-tasks-dialog .scan-task-done', { hasText: `共索引 ${total} 个文件` }).waitFor({ timeout: 60_000 });
  await page.locator('.home-status .home-status-text', { hasText: `已索引 ${total} 个文件(${images} 张照片 · 1 视频 · 3 文档)` }).waitFor();
  assert.equal(await invoke('get_privacy_agreed'), true);
  assert.deepEqual((await invoke('get_sources')).map((s) => [s.name, s.count]), [['D盘', total]]);
  await page.locator('.scan-tasks-dialog').waitFor({ state: 'detached', timeout: 60_000 });
  assert.deepEqual(session.errors, []);
});

test('home shows the memory of three years ago; the timeline groups the pictures by year', async () => {
  const { page } = session;
  const card = page.locator('.home-memories .memory-card', { hasText: isoDay(MEMORY) });
  await card.waitFor();
  assert.match(await card.locator('.memory-title').innerText(), / · 1 张照片$/);
  await card.click();
  await page.locator('.memory-view .memory-slide').first().waitFor();
  assert.match(await page.locator('.titlebar-right').innerText(), /^3年前/);
  await page.goBack();

  await page.locator('.wall-tile[data-type="image"]').click();
  const tiles = page.locator('.timeline-page .timeline-tile');
  await tiles.nth(images - 1).waitFor();
  assert.equal(await tiles.count(), images);
  assert.deepEqual(await page.locator('.timeline-page .year-group').evaluateAll((els) => els.map((e) => e.dataset.year)), expectedYears);
  // Every tile gets its thumbnail, the HEIC one included.
  await page.waitForFunction(
    (n) => [...document.querySelectorAll('.timeline-page img.timeline-tile-img')].filter((i) => i.src.startsWith('data:image/jpeg;base64,')).length === n,
    images,
  );
  await page.getByRole('button', { name: '← 返回首页' }).click();
  assert.deepEqual(session.errors, []);
});

test('name search finds names with spaces, CJK and a percent sign, and only those', async () => {
  const { page } = session;
  const cases = [
    ['海边 日落', ['海边 日落 100% - 副本.jpg', '海边 日落 100%.jpg', '海边 日落 100%.jpg']],
    ['100%', ['海边 日落 100% - 副本.jpg', '海边 日落 100%.jpg', '海边 日落 100%.jpg']],
    ['50%', ['list 50%.txt']],
    ['笔记', ['笔记 notes.docx']],
    ['clip', ['clip 1.mp4']],
  ];
  for (const [query, names] of cases) {
    await page.goto(backend.url + '/');
    const box = page.locator('.home-search .search-input');
    await box.fill(query);
    await box.press('Enter');
    await page.waitForURL((u) => u.pathname === '/search' && u.searchParams.get('q') === query);
    await page.locator('.titlebar-right', { hasText: `找到 ${names.length} 个结果` }).waitFor();
    const found = (await page.locator('.search-row .search-row-name').allInnerTexts()).map((t) => t.trim()).sort();
    assert.deepEqual(found, names, query);
  }
  assert.deepEqual(session.errors, []);
});

test('picture search: with the models loaded and every picture embedded, "红" finds the red flower first', async () => {
  const { page } = session;
  await invoke('ai_ensure_loaded');
  await waitInPage(page, () => window.__kolvanetBridge.invoke('ai_is_ready'));
  await waitInPage(page, () => window.__kolvanetBridge.invoke('ai_get_embedding_status').then((s) => s.total > 0 && s.pending === 0));
  const status = await invoke('ai_get_embedding_status');
  assert.deepEqual([status.total, status.failed], [images + 1, 0]);
  await page.goto(backend.url + '/');
  await page.locator('.home-search .ai-switch').click();
  const box = page.locator('.home-search .search-input');
  await box.fill('红');
  await box.press('Enter');
  await page.waitForURL((u) => u.pathname === '/search' && u.searchParams.get('ai') === '1');
  const first = page.locator('.search-row.ai-row').first();
  await first.waitFor();
  assert.equal((await first.locator('.search-row-name').innerText()).replace('AI 发现', '').trim(), 'flower.jpg');
  assert.deepEqual(session.errors, []);
});

test('the preview shows the EXIF rows and the portrait upright; a new tag from the picker shows on its page', async () => {
  const { page } = session;
  const portrait = join(root, PHOTOS[2][0]);
  await page.goto(backend.url + '/timeline?type=image');
  await page.locator(`.timeline-page .timeline-tile-path[title="${portrait}"]`).click();
  await page.waitForURL((u) => u.pathname === '/preview' && u.searchParams.get('path') === portrait);
  const row = (label) => page.locator('.photo-preview .info-row', { has: page.locator('.info-label', { hasText: new RegExp('^' + label + '$') }) }).locator('.info-value');
  await row('拍摄时间').waitFor();
  assert.equal(await row('文件名').innerText(), 'portrait.jpg');
  assert.equal(await row('拍摄时间').innerText(), exifTime(PORTRAIT).replace(/^(\d+):(\d+):(\d+)/, '$1-$2-$3'));
  assert.equal(await row('设备').innerText(), '"Vessimo Phone"');
  assert.equal(await row('来源').innerText(), 'D盘');
  const picture = page.locator('.photo-preview img.preview-image');
  await page.waitForFunction(() => document.querySelector('.photo-preview img.preview-image')?.complete && document.querySelector('.photo-preview img.preview-image').naturalWidth > 0);
  const [w, h] = await picture.evaluate((img) => [img.naturalWidth, img.naturalHeight]);
  assert.ok(h > w, `upright portrait, got ${w}×${h}`);

  const section = page.locator('.tag-section');
  await section.getByRole('button', { name: '＋ 添加' }).click();
  await section.locator('.tag-picker-new').dispatchEvent('mousedown');
  await section.locator('.tag-name-input').fill('竖拍 100%');
  await section.locator('.tag-name-input').press('Enter');
  await waitInPage(page, () => window.__kolvanetBridge.invoke('get_tags').then((t) => t.some((x) => x.name === '竖拍 100%')));
  const tag = (await invoke('get_tags')).find((x) => x.name === '竖拍 100%');
  await section.locator('.tag-picker-row', { hasText: '竖拍 100%' }).dispatchEvent('mousedown');
  await section.locator(`.tag-chip[data-tag="${tag.id}"]`).waitFor();
  await page.locator('.preview-close').click();
  await page.locator(`.source-sidebar [data-item="tag-${tag.id}"]`).click();
  await page.locator(`.tag-page[data-tag="${tag.id}"] .photo-card[data-path="${portrait}"]`).waitFor();
  assert.equal(await page.locator('.tag-page .photo-card').count(), 1);
  assert.deepEqual(session.errors, []);
});

test('duplicates: the copies are found and the chosen one goes to the Trash with its record; nothing else changes', async () => {
  const { page } = session;
  const copy = join(root, COPIES[1]);
  await openFromSidebar('ai-dedup', '/ai-dedup');
  await page.locator('.dedup-scope-toggle').click();
  await page.locator('.dedup-chip[data-source="D盘"] input').check();
  await page.locator('.dedup-start-button').click();
  await page.locator('.dedup-tab[data-tab="semantic"]', { hasText: '(' }).waitFor({ timeout: 120_000 });
  await page.locator('.dedup-progress').waitFor({ state: 'detached' });
  assert.equal(await page.locator('.dedup-tab[data-tab="sha256"]').innerText(), ' 完全相同(1)');
  const group = page.locator('.dedup-group');
  await group.locator('.dedup-tile').nth(2).waitFor();
  assert.equal(await group.locator('.dedup-tile').count(), 3);
  const tile = group.locator(`.dedup-tile[title="${copy}"]`);
  await tile.locator('input[type="checkbox"]').check();
  await page.getByRole('button', { name: '删除选中项' }).click();
  const dialog = page.getByRole('dialog', { name: '确认删除' });
  await dialog.getByRole('button', { name: '确认删除' }).click();
  await page.locator('.dedup-toast', { hasText: '已删除 1 个文件' }).waitFor();

  const name = '海边 日落 100% - 副本.jpg';
  const trash = join(drives, 'share', 'Trash');
  assert.equal(existsSync(copy), false);
  assert.equal(execFileSync('sha256sum', [join(trash, 'files', name)], { encoding: 'utf8' }).split(' ')[0], before_[COPIES[1]].split(' ')[0]);
  const info = readFileSync(join(trash, 'info', name + '.trashinfo'), 'utf8');
  assert.match(info, /^\[Trash Info\]\n/);
  const path = info.match(/^Path=(.*)$/m)[1];
  assert.equal(decodeURIComponent(path), copy);
  assert.match(info, /^DeletionDate=\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}$/m);
  const now = snapshot(root);
  const expected = { ...before_ };
  delete expected[COPIES[1]];
  assert.deepEqual(now, expected);
  assert.equal(await invoke('get_file_detail', { filePath: copy }), null);
  assert.deepEqual(session.errors, []);
});

test('the report and the settings show the catalogue as the file system counts it', async () => {
  const { page } = session;
  const left = total - 1;
  await openFromSidebar('report', '/report');
  await page.locator('.report-heading').waitFor();
  const value = (label) => page.locator(`[data-figure="${label}"] .report-figure-value`).innerText();
  assert.equal(await value('文件总数'), String(left));
  assert.equal(await value('覆盖来源'), '1 个');
  const types = await page.locator('[data-panel="types"] .report-row').evaluateAll((rows) => rows.map((r) => r.querySelector('.report-bar').textContent));
  assert.deepEqual(types, [`${images - 1} 张`, '1 段', '3 份', '0 件']);

  await openFromSidebar('settings', '/settings');
  await page.locator('[data-row="stats"]', { hasText: `${left} 文件` }).waitFor();
  assert.deepEqual(session.errors, []);
});

test('a cloud drive: a pasted cookie is checked against the loopback fake and its files are indexed', async () => {
  const { page } = session;
  const dev = join(dirname(process.env.KOLVANET_PROGRAM), 'kolvanet-dev');
  cloud = spawn(process.env.KOLVANET_DEV_PROGRAM || dev, ['--data-dir', backend.dataDir, 'fake-cloud', '--files', '12'], { stdio: ['ignore', 'pipe', 'inherit'] });
  const [line] = await createInterface({ input: cloud.stdout })[Symbol.asyncIterator]().next().then((r) => [r.value]);
  const fakes = JSON.parse(line);
  await openFromSidebar('baidu', '/cloud/baidu');
  const panel = page.locator('[data-panel="connect"]');
  await panel.getByText('连接百度网盘').waitFor();
  await panel.getByPlaceholder('Cookie：...').fill(fakes.baidu.cookie);
  await panel.getByRole('button', { name: '验证' }).click();
  await panel.locator('.cloud-message.success', { hasText: 'Cookie 验证通过！' }).waitFor();
  await panel.getByRole('button', { name: '建立索引' }).click();
  await page.locator('.titlebar-right', { hasText: '12 项' }).waitFor({ timeout: 60_000 });
  const sources = await invoke('get_sources');
  assert.deepEqual(sources.map((s) => [s.name, s.count]).sort(), [['D盘', total - 1], ['百度网盘', 12]]);
  assert.deepEqual(session.errors, []);
});

test('deleting all data empties the catalogue and forgets the agreement; the files on the drive stay as they were', async () => {
  const { page } = session;
  await openFromSidebar('settings', '/settings');
  await page.getByRole('button', { name: '删除全部数据' }).click();
  const dialog = page.locator('.delete-all-dialog');
  await dialog.getByText(`· 资料索引（${total - 1 + 12} 条记录）`).waitFor();
  await dialog.getByRole('button', { name: '确认删除' }).click();
  await page.waitForURL((u) => u.pathname === '/');
  await dialog.waitFor({ state: 'detached' });
  const stats = await invoke('get_db_stats');
  assert.equal(stats.total_files, 0);
  assert.equal(await invoke('get_privacy_agreed'), false);
  assert.equal((await invoke('get_tags')).some((t) => t.name === '竖拍 100%'), false);
  const expected = { ...before_ };
  delete expected[COPIES[1]];
  assert.deepEqual(snapshot(root), expected);
  // Loaded again, the page starts from the agreement.
  await page.reload();
  await page.locator('.privacy-dialog').getByRole('button', { name: '同意并继续' }).waitFor();
  assert.deepEqual(session.errors, []);
});
