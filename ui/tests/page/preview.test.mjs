// The photo preview against the fake back end: thumbnail then full picture, stepping with the
// buttons and the arrow keys, deletion inside the browsing list, videos, tags and similar pictures.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { advance, fakePageSuite, settled } from './harness.mjs';

const withPage = fakePageSuite();

// Two different 1×1 pictures, as base64.
const RED_PNG = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAIAAACQd1PeAAAADElEQVR4nGM4IScHAAK2AQU0pnWqAAAAAElFTkSuQmCC';
const BLUE_PNG = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAIAAACQd1PeAAAADElEQVR4nGOQkzsBAAFiAQURG6MhAAAAAElFTkSuQmCC';

const photo = (n, extra = {}) => ({
  file_id: 200 + n,
  file_path: `/home/me/p/${n}.jpg`,
  file_name: `${n}.jpg`,
  file_size: 5 * 1024 * 1024,
  file_type: 'image',
  source: 'C盘',
  modified_at: `2024-03-01 1${n}:00:00`,
  ...extra,
});
const THREE = [photo(3), photo(2), photo(1)];
const SOURCE_C = '/source/C%E7%9B%98?name=C%E7%9B%98';
const previewPath = (page) => page.evaluate(() => new URLSearchParams(location.search).get('path'));
const detailCalls = (page) => page.evaluate(() => window.__fake.calls.filter((c) => c.cmd === 'get_file_detail').length);

async function openFromSource(page, path) {
  await page.locator(`.source-page .photo-card[data-path="${path}"]`).click();
  await page.locator('.photo-preview .info-row', { hasText: '文件名' }).waitFor();
}

test('the thumbnail shows first, the full picture replaces it, and a late thumbnail is ignored', async () => {
  const file = photo(1, { file_path: '/home/me/p/1.png', file_name: '1.png', camera_model: 'X100V', taken_at: '2024-03-01 09:59:00', aperture: '2.0', iso: 200, gps_lat: 31.230416, gps_lng: 121.473701, width: 4000, height: 3000 });
  await withPage('/preview?path=' + encodeURIComponent(file.file_path), { backend: { files: [file], reply: { get_thumbnail: BLUE_PNG, get_image_base64: null } }, clock: 'paused' }, async ({ page, emit }) => {
    const img = page.locator('.photo-preview img.preview-image');
    await page.waitForFunction((b) => document.querySelector('.photo-preview img.preview-image')?.getAttribute('src') === 'data:image/jpeg;base64,' + b, BLUE_PNG);
    const info = await page.locator('.preview-info').innerText();
    for (const line of ['5.0 MB', '4000×3000', 'X100V', 'f/2.0', '31.2304, 121.4737', '/home/me/p/1.png']) assert.ok(info.includes(line), line);
    // The whole file arrives on the next visit of the path.
    await page.evaluate((b) => window.__fake.reply('get_image_base64', b), RED_PNG);
    await page.evaluate(() => {
      history.pushState({ usr: null, key: 'again', idx: 1 }, '', location.pathname + location.search);
      dispatchEvent(new PopStateEvent('popstate'));
    });
    await page.waitForFunction((b) => document.querySelector('.photo-preview img.preview-image')?.getAttribute('src') === 'data:image/png;base64,' + b, RED_PNG);
    await emit('thumbnail:ready', { file_path: file.file_path, base64: BLUE_PNG });
    await settled(page);
    assert.equal(await img.getAttribute('src'), 'data:image/png;base64,' + RED_PNG);
  });
});

test('deleting the last file of the list moves to the one before; deleting the only file closes the preview', async () => {
  await withPage(SOURCE_C, { backend: { files: THREE, fileTags: { 201: [1] } } }, async ({ page }) => {
    await page.locator('.source-page .photo-card').nth(2).waitFor();
    const questions = [];
    page.on('dialog', (d) => {
      questions.push(d.message());
      d.accept();
    });
    await openFromSource(page, '/home/me/p/1.jpg');
    await page.locator('.preview-title', { hasText: '照片预览 · 1/3' }).waitFor();
    // The back end tells every page about the deletion.
    await page.evaluate(() => window.__fake.emitOn('delete_file', 'file:deleted', 201));
    assert.ok(await page.locator('.preview-step.next').isDisabled());
    await page.locator('.preview-delete').click();
    await page.waitForFunction(() => new URLSearchParams(location.search).get('path') === '/home/me/p/2.jpg');
    assert.deepEqual(questions, ['确定要将 1.jpg 移入回收站吗？可在回收站中恢复。']);
    await page.locator('.source-sidebar [data-item="tag-1"] .sidebar-count', { hasText: '1' }).waitFor();
    // The deleted file left the list: 2.jpg is now the last one.
    await page.locator('.photo-preview .info-row', { hasText: '2.jpg' }).waitFor();
    assert.ok(await page.locator('.preview-step.next').isDisabled());
    assert.ok(!(await page.locator('.preview-step.prev').isDisabled()));

    // Back on the source page (its list now holds 3.jpg and 2.jpg), 2.jpg is deleted elsewhere, then
    // 3.jpg opens with a list of one and its deletion closes the preview.
    await page.locator('.preview-close').click();
    await page.locator('.source-page').waitFor();
    await page.evaluate(() => {
      window.__fake.state.files = window.__fake.state.files.filter((f) => f.file_path === '/home/me/p/3.jpg');
      window.__fake.emit('file:deleted', 202);
    });
    await page.locator('.source-page .photo-card[data-path="/home/me/p/2.jpg"]').waitFor({ state: 'detached' });
    await openFromSource(page, '/home/me/p/3.jpg');
    await page.evaluate(() => window.__fake.emitOn('delete_file', 'file:deleted', 203));
    await page.locator('.preview-delete').click();
    await page.waitForFunction(() => location.pathname.startsWith('/source/'));
    assert.equal(await page.locator('.photo-preview').isVisible(), false);
    assert.equal(await page.evaluate(() => window.__fake.calls.filter((c) => c.cmd === 'delete_file').length), 2);
  });
});

test('arrow keys step only while the preview is shown; without a list they do nothing', async () => {
  await withPage(SOURCE_C, { backend: { files: THREE }, clock: 'paused' }, async ({ page }) => {
    await openFromSource(page, '/home/me/p/3.jpg');
    await page.keyboard.press('ArrowLeft');
    await page.keyboard.press('ArrowRight');
    await page.waitForFunction(() => new URLSearchParams(location.search).get('path') === '/home/me/p/2.jpg');
    await page.locator('.photo-preview .info-row', { hasText: '2.jpg' }).waitFor();
    await page.locator('.preview-close').click();
    await page.locator('.source-page').waitFor();
    await page.locator('.source-sidebar [data-item="tag-1"]').click();
    await page.locator('.tag-page').waitFor();
    const before = await detailCalls(page);
    const address = await page.evaluate(() => location.pathname + location.search);
    await page.keyboard.press('ArrowRight');
    await page.keyboard.press('ArrowLeft');
    await settled(page);
    assert.equal(await page.evaluate(() => location.pathname + location.search), address);
    assert.equal(await detailCalls(page), before);

    // Opened without a list (a file row's way): both buttons disabled, the keys do nothing.
    await page.evaluate(() => {
      history.pushState(null, '', '/preview?path=' + encodeURIComponent('/home/me/p/1.jpg'));
      dispatchEvent(new PopStateEvent('popstate'));
    });
    await page.locator('.photo-preview .info-row', { hasText: '1.jpg' }).waitFor();
    assert.ok(await page.locator('.preview-step.prev').isDisabled());
    assert.ok(await page.locator('.preview-step.next').isDisabled());
    await page.keyboard.press('ArrowLeft');
    await page.keyboard.press('ArrowRight');
    await settled(page);
    assert.equal(await previewPath(page), '/home/me/p/1.jpg');
  });
});

test('a video opened from the context menu goes to the system player and the history steps back', async () => {
  const files = [photo(1), { ...photo(2), file_path: '/home/me/p/v.mp4', file_name: 'v.mp4', file_type: 'video' }];
  await withPage(SOURCE_C, { backend: { files } }, async ({ page }) => {
    await page.locator('.source-page .photo-card[data-path="/home/me/p/v.mp4"]').click({ button: 'right' });
    await page.locator('.context-menu').getByText('🔍 预览').click();
    await page.waitForFunction(() => window.__fake.calls.some((c) => c.cmd === 'open_in_system_player'));
    await page.waitForFunction(() => location.pathname.startsWith('/source/'));
    const args = await page.evaluate(() => window.__fake.calls.find((c) => c.cmd === 'open_in_system_player').args);
    assert.deepEqual(args, { filePath: '/home/me/p/v.mp4' });
    assert.equal(await page.evaluate(() => window.__fake.calls.some((c) => c.cmd === 'get_image_base64')), false);
  });
});

test('tags: a chip removes its tag, the picker adds one, each change moves that tag count alone', async () => {
  await withPage('/preview?path=' + encodeURIComponent('/home/me/p/1.jpg'), { backend: { files: THREE, fileTags: { 201: [1] } } }, async ({ page }) => {
    const chips = page.locator('.tag-section');
    await chips.locator('.tag-chip[data-tag="1"]', { hasText: '🏠 家庭' }).waitFor();
    const count = (id) => page.evaluate((i) => document.querySelector(`.source-sidebar [data-item="tag-${i}"] .sidebar-count`)?.textContent, id);
    assert.equal(await count(2), '0');
    await chips.getByRole('button', { name: '＋ 添加' }).click();
    await chips.locator('.tag-picker-row', { hasText: '旅行' }).dispatchEvent('mousedown');
    await chips.locator('.tag-chip[data-tag="2"]').waitFor();
    assert.equal(await chips.locator('.tag-picker').count(), 0);
    assert.equal(await count(2), '1');
    await chips.locator('.tag-chip[data-tag="1"] .tag-chip-remove').click();
    await chips.locator('.tag-chip[data-tag="1"]').waitFor({ state: 'detached' });
    assert.equal(await count(1), '1');
    const sent = await page.evaluate(() => window.__fake.calls.filter((c) => c.cmd.endsWith('_file')).map((c) => [c.cmd, c.args]));
    assert.deepEqual(sent, [
      ['add_tag_to_file', { filePath: '/home/me/p/1.jpg', tagId: 2 }],
      ['remove_tag_from_file', { filePath: '/home/me/p/1.jpg', tagId: 1 }],
    ]);
  });
});

test('similar pictures are searched once per file; "AI_LOADING" opens the model notice', async () => {
  const hits = [{ file_id: 202, file_name: '2.jpg', file_path: '/home/me/p/2.jpg', file_type: 'image', source: 'C盘', taken_at: null, similarity: 0.876 }];
  await withPage(SOURCE_C, { backend: { files: THREE, reply: { ai_similar_images: hits } } }, async ({ page }) => {
    await openFromSource(page, '/home/me/p/1.jpg');
    await page.getByRole('button', { name: '🔍 找相似的' }).click();
    await page.locator('.similar-section .info-heading', { hasText: '(1 张)' }).waitFor();
    await page.locator('.preview-step.prev').click();
    await page.locator('.photo-preview .info-row', { hasText: '2.jpg' }).waitFor();
    await page.locator('.similar-section .info-heading', { hasText: '(1 张)' }).waitFor();
    await page.locator('.preview-step.next').click();
    await page.locator('.photo-preview .info-row', { hasText: '1.jpg' }).waitFor();
    await page.locator('.similar-section .info-heading', { hasText: '(1 张)' }).waitFor();
    const searched = await page.evaluate(() => window.__fake.calls.filter((c) => c.cmd === 'ai_similar_images').map((c) => c.args));
    assert.deepEqual(searched, [
      { fileId: 201, limit: 50 },
      { fileId: 202, limit: 50 },
    ]);

    // The find-similar view of 3.jpg: the engine is still loading.
    await page.evaluate(() => window.__fake.fail('ai_similar_images', 'AI_LOADING'));
    await page.evaluate(() => {
      history.pushState(null, '', '/preview?path=' + encodeURIComponent('/home/me/p/3.jpg') + '&similar=1');
      dispatchEvent(new PopStateEvent('popstate'));
    });
    await page.locator('.similar-view .preview-title', { hasText: '🔍 找相似的 · 3.jpg' }).waitFor();
    await page.locator('.similar-view .preview-message', { hasText: 'AI 模型尚未就绪，暂时无法查找相似图片' }).waitFor();
    await page.locator('.ai-loading').waitFor();
  });
});

// Without the models (no network, no maker's service) the load fails: the notice says what is
// missing and what brings it, with no bar that would never end, whether the failure comes before
// the answer of "find similar" or after it.
test('find similar without the models: the notice tells what is missing and where the files go', async () => {
  await withPage(SOURCE_C, { backend: { files: THREE, ai: { ready: false, loadFails: true } } }, async ({ page }) => {
    await openFromSource(page, '/home/me/p/1.jpg');
    await page.getByRole('button', { name: '🔍 找相似的' }).click();
    const notice = page.getByRole('dialog', { name: 'AI 模型未就绪' });
    await notice.waitFor();
    const text = await notice.innerText();
    for (const part of ['模型文件缺失', '把四个模型文件放进 /fake/data/models/ 文件夹', '下次使用 AI 功能时会重新加载']) assert.ok(text.includes(part), part);
    assert.equal(await notice.locator('.progress-bar').count(), 0);
    assert.equal(await page.getByText('预计需要5-8分钟', { exact: false }).count(), 0);
    await notice.getByRole('button', { name: '知道了' }).click();
    await notice.waitFor({ state: 'detached' });
    // Behind the notice the section says the search could not run, not that nothing is similar.
    const section = page.locator('.similar-section');
    await section.getByText('AI 模型尚未就绪，暂时无法查找相似图片').waitFor();
    assert.equal(await section.getByText('未找到相似图片', { exact: false }).count(), 0);
    assert.equal(await section.getByText('(0 张)', { exact: false }).count(), 0);

    // The failure event before the answer (as the real back end sends them).
    await page.evaluate(() => {
      window.__fake.fail('ai_similar_images', 'AI_LOADING');
      window.__fake.emitOn('ai_similar_images', 'ai:ready', false);
    });
    await page.locator('.preview-step.prev').click(); // the open section searches for the next file
    await page.locator('.photo-preview .info-row', { hasText: '2.jpg' }).waitFor();
    await notice.waitFor();
    assert.equal(await notice.locator('.progress-bar').count(), 0);
    await notice.getByRole('button', { name: '知道了' }).click();
    await settled(page);
    assert.equal(await page.locator('.toast-tip').count(), 0);
  });
});

test('a load the user sent to the background tells its failure in a tip for 3 seconds', async () => {
  await withPage(SOURCE_C, { backend: { files: THREE, reply: {} }, clock: 'paused' }, async ({ page, emit }) => {
    await page.evaluate(() => window.__fake.fail('ai_similar_images', 'AI_LOADING'));
    await openFromSource(page, '/home/me/p/1.jpg');
    await page.getByRole('button', { name: '🔍 找相似的' }).click();
    const loading = page.getByRole('dialog', { name: 'AI 模型加载中...' });
    await loading.waitFor();
    await loading.getByRole('button', { name: '后台加载' }).click();
    await loading.waitFor({ state: 'detached' });
    await emit('ai:ready', false);
    const tip = page.locator('.toast-tip', { hasText: 'AI 模型加载失败，请稍后重试' });
    await tip.waitFor();
    await advance(page, 2999);
    assert.equal(await tip.count(), 1);
    await advance(page, 1);
    await tip.waitFor({ state: 'detached' });
  });
});
