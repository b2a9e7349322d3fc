// The cloud drive pages against the fake back end: connecting Baidu Pan and Aliyun Drive, their index
// runs with progress and credential prompts, Weiyun, and the browsing of indexed cloud files.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { advance, callsOf, fakePageSuite } from './harness.mjs';

const withPage = fakePageSuite();

const BAIDU = 'BDUSS=fake-baidu-session';
const ALI = 'rt-fake-start';
const WEIYUN = 'wyctoken=12345; p_skey=fake-weiyun-key; uin=o100';
// Cloud rows come from the back end under their drive's key behind its mark (U+E001: Baidu Pan).
const cloudFile = (n, type = 'image', year = 2023) => ({
  file_id: 500 + n,
  file_path: `\uE001/相册/${year}/f${String(n).padStart(3, '0')}.${type === 'image' ? 'jpg' : 'pdf'}`,
  file_name: `f${String(n).padStart(3, '0')}.${type === 'image' ? 'jpg' : 'pdf'}`,
  file_size: 2048,
  file_type: type,
  modified_at: `${year}-03-01 10:00:00`,
});
const CLOUD_FILES = [cloudFile(1), cloudFile(2, 'document', 2021), cloudFile(3)];
const order = (page, names) => page.evaluate((n) => window.__fake.calls.map((c) => c.cmd).filter((c) => n.includes(c)), names);

test('Baidu: a pasted cookie is checked and stored with ASCII semicolons, connected only once stored', async () => {
  const cookie = 'STOKEN=abc;BDUSS=xyz';
  await withPage('/cloud/baidu', { backend: { cloudAccepts: { baidu: cookie } } }, async ({ page }) => {
    const panel = page.locator('[data-panel="connect"]');
    await panel.getByText('连接百度网盘').waitFor();
    assert.equal(await page.locator('.titlebar-title').innerText(), '百度网盘');
    assert.equal(await panel.locator('img').getAttribute('src'), '/baidu-logo.jpeg');
    assert.ok((await panel.locator('.cloud-steps').innerText()).endsWith('→复制"Cookie："完整内容黏贴至下框'));
    const verify = panel.getByRole('button', { name: '验证' });
    assert.ok(await verify.isDisabled());
    const field = panel.getByPlaceholder('Cookie：...');

    // A refused cookie: the quota call's text, nothing stored.
    await field.fill('BDUSS=old');
    await verify.click();
    await panel.locator('.cloud-message.error', { hasText: '验证失败: Baidu quota parse failed: BaiduQuotaResponse: missing field `total`' }).waitFor();
    assert.deepEqual(await callsOf(page, 'save_baidu_cookie'), []);

    // A store that fails leaves the drive unconnected.
    await page.evaluate(() => window.__fake.fail('save_baidu_cookie', '全局写锁异常: busy'));
    await field.fill('  STOKEN=abc；BDUSS=xyz ');
    await verify.click();
    await panel.locator('.cloud-message.error', { hasText: '验证失败: 全局写锁异常: busy' }).waitFor();
    assert.equal(await panel.getByText('已连接百度网盘').count(), 0);

    await page.evaluate(() => window.__fake.reply('save_baidu_cookie', null));
    const sidebarReads = (await callsOf(page, 'detect_available_sources')).length;
    await verify.click();
    await panel.getByText('已连接百度网盘').waitFor();
    assert.equal(await panel.locator('.cloud-origin').innerText(), '来源：手动输入');
    await panel.locator('.cloud-message.success', { hasText: 'Cookie 验证通过！' }).waitFor();
    assert.deepEqual((await callsOf(page, 'get_baidu_quota')).at(-1), { cookie });
    assert.deepEqual((await callsOf(page, 'save_baidu_cookie')).at(-1), { cookie });
    await page.waitForFunction((n) => window.__fake.calls.filter((c) => c.cmd === 'detect_available_sources').length > n, sidebarReads);
    // Connected without indexed files: the connected panel, not the file content.
    assert.ok(await panel.getByRole('button', { name: '建立索引' }).isEnabled());
  });
});

test('Baidu: the index run shows its progress, then the files; expired and missing cookies prompt', async () => {
  const backend = { cloud: { baidu: BAIDU }, cloudFiles: { baidu: CLOUD_FILES } };
  await withPage('/cloud/baidu', { backend }, async ({ page }) => {
    const panel = page.locator('[data-panel="connect"]');
    await panel.locator('.cloud-origin', { hasText: '来源：已保存' }).waitFor();
    await page.evaluate(() => window.__fake.hold('index_baidu_files'));
    await panel.getByRole('button', { name: '建立索引' }).click();
    const overlay = page.getByRole('dialog', { name: '正在索引...' });
    await overlay.waitFor();
    await panel.locator('button:disabled', { hasText: '索引中...' }).waitFor();
    await page.evaluate(() => window.__fake.emit('cloud-index:progress', { current: 30, total: 120, phase: '正在写入变更...' }));
    await overlay.locator('.cloud-progress-phase', { hasText: '正在写入变更...' }).waitFor();
    assert.equal(await overlay.locator('.progress-fill').evaluate((el) => el.style.width), '25%');
    assert.equal(await overlay.getByText('索引完成后将自动刷新').count(), 1);
    // A click beside the overlay does not close it; leaving it does, and the run goes on.
    await page.locator('.modal-overlay').click({ position: { x: 5, y: 5 } });
    assert.ok(await overlay.isVisible());
    await overlay.getByRole('button', { name: '后台运行' }).click();
    await overlay.waitFor({ state: 'detached' });
    await panel.locator('button:disabled', { hasText: '索引中...' }).waitFor();
    await page.evaluate(() => window.__fake.release('index_baidu_files'));
    assert.deepEqual(await order(page, ['get_baidu_cookie', 'get_baidu_quota', 'index_baidu_files']), ['get_baidu_cookie', 'get_baidu_cookie', 'get_baidu_quota', 'index_baidu_files']);
    assert.deepEqual(await callsOf(page, 'index_baidu_files'), [{ cookie: BAIDU }]);

    // The files now show, with the statistics, the count in the header and "↻".
    await page.locator('[data-count="image_count"] .count-value', { hasText: '2' }).waitFor();
    assert.equal(await page.locator('[data-count="total_size"] .count-value').innerText(), '6.0 KB');
    assert.equal(await page.locator('.titlebar-right').innerText(), '3 项');
    assert.deepEqual(await page.locator('.month-heading').allInnerTexts(), ['2023年03月', '2021年03月']);
    const refresh = page.locator('.titlebar-action');
    assert.equal(await refresh.innerText(), '↻');

    // The stored cookie has expired: the prompt, and "重新验证" brings back the paste form.
    await page.evaluate(() => (window.__fake.state.cloud.baidu = 'BDUSS=stale'));
    await refresh.click();
    const prompt = page.getByRole('dialog', { name: '提示' });
    await prompt.getByText('Cookie 已过期，是否重新粘贴 Cookie 验证？').waitFor();
    await prompt.getByRole('button', { name: '重新验证' }).click();
    await page.locator('[data-panel="connect"]').getByText('连接百度网盘').waitFor();
    assert.equal(await page.getByPlaceholder('Cookie：...').inputValue(), '');
    assert.equal((await callsOf(page, 'index_baidu_files')).length, 1);
  });
  const indexed = { cloud: { baidu: BAIDU }, files: CLOUD_FILES.map((f) => ({ ...f, source: '百度网盘' })) };
  await withPage('/cloud/baidu', { backend: indexed }, async ({ page }) => {
    await page.locator('.titlebar-action').waitFor();
    await page.evaluate(() => (window.__fake.state.cloud.baidu = null));
    await page.locator('.titlebar-action').click();
    const prompt = page.getByRole('dialog', { name: '提示' });
    await prompt.getByText('未找到已保存的 Cookie，是否重新粘贴 Cookie 验证？').waitFor();
    await page.keyboard.press('Escape');
    await prompt.waitFor({ state: 'detached' });
    assert.deepEqual(await callsOf(page, 'get_baidu_quota'), []);
  });
});

test('A run that could not read every folder says so, never "索引完成"', async () => {
  const backend = { cloud: { baidu: BAIDU }, cloudFiles: { baidu: CLOUD_FILES }, cloudDone: { baidu: { complete: false, failed_folders: 2, error: null } } };
  await withPage('/cloud/baidu', { backend }, async ({ page }) => {
    const panel = page.locator('[data-panel="connect"]');
    await panel.locator('.cloud-origin', { hasText: '来源：已保存' }).waitFor();
    await panel.getByRole('button', { name: '建立索引' }).click();
    await page.locator('.cloud-result', { hasText: '百度网盘索引未完成：2 个文件夹无法完整读取，其中的文件未被删除' }).waitFor();
    assert.equal(await page.getByText('索引完成').count(), 0);
    // Entries left out (a damaged name, a size out of bounds) keep the run from being complete.
    await page.evaluate(() => (window.__fake.state.cloudDone.baidu = { complete: false, failed_folders: 1, skipped_entries: 3, error: null }));
    await page.locator('.titlebar-action').click();
    await page.locator('.cloud-result', { hasText: '（3 个条目无法识别，已跳过）' }).waitFor();
    assert.equal(await page.getByText('索引完成').count(), 0);
    // A run that failed as a whole says that nothing was removed.
    await page.evaluate(() => (window.__fake.state.cloudDone.baidu = { complete: false, failed_folders: 0, error: 'Baidu API error -6: not logged in' }));
    await page.locator('.titlebar-action').click();
    await page.locator('.cloud-result', { hasText: '索引失败: Baidu API error -6: not logged in（未删除任何文件）' }).waitFor();
  });
});

test('Aliyun: a token is checked then saved; the index run checks the stored one; failures say so', async () => {
  await withPage('/cloud/ali', { backend: { cloudFiles: { ali: CLOUD_FILES } } }, async ({ page }) => {
    const panel = page.locator('[data-panel="connect"]');
    await panel.getByText('连接阿里云盘').waitFor();
    const field = panel.getByPlaceholder('refresh_token：...');
    await field.fill('rt-wrong');
    await panel.getByRole('button', { name: '验证' }).click();
    await panel.locator('.cloud-message.error', { hasText: '验证失败: 解析响应失败: HTTP 400 Bad Request' }).waitFor();
    await field.fill(` ${ALI} `);
    await panel.getByRole('button', { name: '验证' }).click();
    await panel.getByText('已连接阿里云盘').waitFor();
    await panel.locator('.cloud-message.success', { hasText: '阿里云盘 token 验证通过！' }).waitFor();
    assert.deepEqual(await order(page, ['verify_ali_token', 'save_ali_token']), ['verify_ali_token', 'verify_ali_token', 'save_ali_token']);
    assert.deepEqual(await callsOf(page, 'save_ali_token'), [{ token: ALI }]);

    // A failed run says so in the result line and keeps the panel.
    await page.evaluate(() => window.__fake.fail('index_ali_files', '网络请求失败: timeout'));
    await panel.getByRole('button', { name: '建立索引' }).click();
    await panel.locator('.cloud-message.error', { hasText: '索引失败: 网络请求失败: timeout' }).waitFor();
    await page.evaluate(() => (window.__fake.state.cloud.ali = 'rt-rotated-away'));
    await panel.getByRole('button', { name: '建立索引' }).click();
    await page.getByRole('dialog', { name: '提示' }).getByText('Token 已过期，是否重新粘贴 token 验证？').waitFor();
    await page.getByRole('button', { name: '关闭' }).click();
    await page.getByRole('dialog').waitFor({ state: 'detached' });
    assert.ok(await panel.getByText('已连接阿里云盘').isVisible());
  });
  await withPage('/cloud/ali', { backend: { cloud: { ali: ALI }, cloudFiles: { ali: CLOUD_FILES } } }, async ({ page }) => {
    await page.locator('[data-panel="connect"]').getByRole('button', { name: '建立索引' }).click();
    await page.locator('.month-heading').first().waitFor();
    assert.deepEqual(await order(page, ['get_ali_token', 'verify_ali_token', 'index_ali_files']), ['get_ali_token', 'get_ali_token', 'verify_ali_token', 'index_ali_files']);
    assert.deepEqual(await callsOf(page, 'verify_ali_token'), [{ token: ALI }]);
    assert.deepEqual(await callsOf(page, 'index_ali_files'), [{}]);
  });
});

test('Weiyun: not available without a stored cookie; with one and files it browses; "重新验证" leads back', async () => {
  await withPage('/cloud/weiyun', { backend: { cloud: { weiyun: WEIYUN } } }, async ({ page }) => {
    await page.locator('[data-panel="connect"]').getByText('腾讯微云暂未上线').waitFor();
    await page.getByText('该功能正在准备中，敬请期待').waitFor();
    assert.equal(await page.locator('textarea').count(), 0);
  });
  const files = [{ ...cloudFile(1), source: '腾讯微云' }];
  await withPage('/cloud/weiyun', { backend: { cloud: { weiyun: 'wyctoken=stale' }, files } }, async ({ page }) => {
    const refresh = page.locator('.titlebar-action');
    await refresh.waitFor();
    await refresh.click();
    await page.getByText('Cookie 已过期，是否重新粘贴 Cookie 验证？').waitFor();
    assert.deepEqual(await callsOf(page, 'verify_weiyun_cookie'), [{ cookie: 'wyctoken=stale' }]);
    await page.getByRole('button', { name: '重新验证' }).click();
    await page.getByText('腾讯微云暂未上线').waitFor();
  });
  await withPage('/cloud/other', {}, async ({ page }) => {
    await page.locator('[data-panel="connect"]').getByText('暂未上线').waitFor();
    assert.equal(await page.locator('.titlebar-title').innerText(), 'other');
    assert.equal(await page.locator('.cloud-lock').innerText(), '🔒');
  });
});

test('browsing: pages of 150 asked as 151, one query for three quick type changes, folders from "/", no deletion', async () => {
  const many = (n) => Array.from({ length: n }, (_, k) => ({ ...cloudFile(k + 1), source: '百度网盘' }));
  await withPage('/cloud/baidu', { clock: 'paused', backend: { cloud: { baidu: BAIDU }, files: many(150) } }, async ({ page }) => {
    await page.locator('.paging-bar').waitFor();
    assert.deepEqual((await callsOf(page, 'get_files_by_source')).find((a) => a.limit), { source: '百度网盘', fileType: null, yearFrom: null, yearTo: null, limit: 151, offset: 0 });
    assert.ok(await page.getByRole('button', { name: '下一页' }).isDisabled());
    assert.ok(await page.getByRole('button', { name: '尾页' }).isDisabled());
  });
  const files = many(151).concat([{ ...cloudFile(900, 'document', 2020), source: '百度网盘', file_path: '\uE001/文档/x.pdf', file_name: 'x.pdf' }]);
  await withPage('/cloud/baidu', { clock: 'paused', backend: { cloud: { baidu: BAIDU }, files } }, async ({ page }) => {
    await page.locator('.paging-bar').waitFor();
    await page.getByRole('button', { name: '下一页' }).click();
    await page.locator('.paging-text', { hasText: '第 2 页' }).waitFor();
    assert.deepEqual((await callsOf(page, 'get_files_by_source')).at(-1).offset, 150);
    assert.ok(await page.getByRole('button', { name: '尾页' }).isDisabled());

    const before = (await callsOf(page, 'get_files_by_source')).length;
    for (const chip of ['📄 文档', '🎬 视频', '📷 照片']) await page.locator('.filter-types').getByRole('button', { name: chip }).click();
    await advance(page, 149);
    assert.equal((await callsOf(page, 'get_files_by_source')).length, before);
    await advance(page, 2);
    await page.waitForFunction((n) => window.__fake.calls.filter((c) => c.cmd === 'get_files_by_source').length === n + 1, before);
    assert.deepEqual((await callsOf(page, 'get_files_by_source')).at(-1), { source: '百度网盘', fileType: 'image', yearFrom: 2020, yearTo: 2023, limit: 151, offset: 0 });

    // The drive's mark is never shown: the timeline's paths and the folders are the drive's own.
    assert.equal(await page.getByText('\uE001', { exact: false }).count(), 0);
    await page.getByRole('button', { name: '📁 文件夹' }).click();
    assert.equal(await page.locator('.breadcrumb').innerText(), '百度网盘:/');
    assert.deepEqual(await page.locator('.folder-row').evaluateAll((rows) => rows.map((r) => r.dataset.folder)), ['文档', '相册']);
    await page.locator('.folder-row[data-folder="文档"]').click();
    const row = page.locator('.folder-view .file-row', { hasText: 'x.pdf' });
    await row.click({ button: 'right' });
    await advance(page, 50); // the menu opens on the next animation frame
    await page.locator('.context-menu').getByText('🔍 预览').waitFor();
    assert.equal(await page.locator('.context-menu').getByText('🗑️ 删除文件').count(), 0);
  });
  await withPage('/cloud/baidu', { backend: { cloud: { baidu: BAIDU }, fail: { get_files_by_source: '数据库锁异常: busy' } } }, async ({ page }) => {
    await page.getByRole('alert').filter({ hasText: '获取文件列表失败: 数据库锁异常: busy' }).waitFor();
  });
});
