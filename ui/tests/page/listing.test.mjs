// The search and timeline pages in a real browser against the fake back end: the search's exact
// call, tabs with the counts of the whole query, the latest answer only, AI finds and the degraded
// tip; the timeline's paging at 150 and 151 files, deletions, and the pictures-only preview list.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { advance, callsOf, fakePageSuite, settled } from './harness.mjs';

const withPage = fakePageSuite();

const file = (id, name, type, modified_at = '2024-05-01 10:00:00', size = 2048) => ({
  file_id: id,
  file_path: `/c/${name}`,
  file_name: name,
  file_size: size,
  file_type: type,
  source: 'C盘',
  modified_at,
});
const catFiles = [
  file(1, 'cat1.jpg', 'image'),
  file(2, 'cat2.jpg', 'image', '2023-01-01 08:00:00'),
  file(3, 'cat.mp4', 'video'),
  file(4, 'cat-notes.txt', 'document'),
  file(5, 'dog.jpg', 'image'),
];

test('a search sends its exact arguments; the tabs keep the counts of the whole query', async () => {
  await withPage('/search?q=cat&ai=1', { backend: { files: catFiles } }, async ({ page }) => {
    const rows = page.locator('.search-row');
    await rows.first().waitFor();
    assert.deepEqual(await callsOf(page, 'search'), [{ query: 'cat', fileType: null, limit: 500, aiMode: true }]);
    assert.equal(await page.locator('.titlebar-right').innerText(), '找到 4 个结果');
    assert.equal(await page.locator('.titlebar-back').innerText(), '← 返回首页');
    assert.equal(await page.locator('.search-page-box .search-input').inputValue(), 'cat');
    assert.equal(await page.locator('.search-page-box .search-input').getAttribute('placeholder'), '🤖 描述你想找的画面...');
    const tabs = () => page.locator('.search-tab').allInnerTexts();
    const all = ['📋 全部 (4)', '🖼️ 照片 (2)', '📄 文档 (1)', '🎬 视频 (1)', '🎧 音频 (0)', '📦 软件资料 (0)', '📋 其他 (0)'];
    assert.deepEqual(await tabs(), all);
    assert.equal(await rows.count(), 4);
    assert.equal(await rows.first().locator('.search-row-detail').innerText(), '2024-05-01 10:00:00 · 2.0 KB');
    assert.equal(await rows.first().locator('.search-row-path').innerText(), 'C盘 · /c/cat1.jpg');

    await page.locator('.search-tab[data-tab="image"]').click();
    await page.waitForFunction(() => document.querySelectorAll('.search-row').length === 2);
    assert.deepEqual((await callsOf(page, 'search')).at(-1), { query: 'cat', fileType: 'image', limit: 500, aiMode: true });
    assert.deepEqual(await tabs(), all);

    await page.locator('.search-tab[data-tab="audio"]').click();
    await page.getByText('未找到 "cat" 相关的结果').waitFor();
    await page.getByText('请尝试其他关键词，或检查索引是否完成').waitFor();
    assert.deepEqual(await tabs(), all);

    // Searching again from the page's own box keeps AI mode.
    await page.locator('.search-page-box .search-input').fill('  dog ');
    await page.locator('.search-page-box .search-input').press('Enter');
    await page.waitForURL((url) => url.search === '?q=dog&ai=1');
  });
});

test('only the latest search is shown; a failure shows not found with zero counts', async () => {
  await withPage('/', { backend: { files: catFiles }, clock: 'paused' }, async ({ page }) => {
    // Hold every search until the test lets it answer.
    await page.evaluate(() => {
      const fake = window.__kolvanetFakeBackend;
      const call = fake.call.bind(fake);
      window.__held = [];
      fake.call = (cmd, args) => (cmd === 'search' ? new Promise((resolve) => window.__held.push(() => resolve(call(cmd, args)))) : call(cmd, args));
    });
    await page.locator('.home-search .search-input').fill('cat');
    await page.locator('.home-search .search-input').press('Enter');
    await page.getByText('搜索中...').waitFor();
    await page.locator('.search-tab[data-tab="video"]').click();
    await page.waitForFunction(() => window.__held.length === 2);
    await page.evaluate(() => window.__held[1]());
    await page.locator('.search-row').first().waitFor();
    await page.evaluate(() => window.__held[0]());
    await page.waitForFunction(() => window.__fake.calls.filter((c) => c.cmd === 'search').length === 2);
    await settled(page);
    assert.deepEqual(await page.locator('.search-row .search-row-name').allInnerTexts(), ['cat.mp4']);

    await page.evaluate(() => window.__fake.fail('search', '数据库锁异常: x'));
    await page.locator('.search-tab[data-tab="all"]').click();
    await page.evaluate(() => window.__held.at(-1)());
    await page.getByText('未找到 "cat" 相关的结果').waitFor();
    assert.equal(await page.locator('.search-tab[data-tab="all"]').innerText(), '📋 全部 (0)');
    assert.equal(await page.locator('.titlebar-right').innerText(), '找到 0 个结果');
  });
});

test('the search page says nothing about a query until its search answers: no early "not found", no rows of the last query', async () => {
  await withPage('/', { backend: { files: catFiles }, clock: 'paused' }, async ({ page }) => {
    // Every answer the page ever puts on screen ("not found" or its rows), recorded after each change.
    await page.evaluate(() => {
      window.__shown = [];
      let last = '';
      new MutationObserver(() => {
        const found = document.querySelector('.search-not-found');
        const rows = [...document.querySelectorAll('.search-row-name')].map((el) => el.textContent);
        const now = found ? 'not found: ' + found.textContent : rows.length ? 'rows: ' + rows.join(', ') : '';
        if (now && now !== last) window.__shown.push(now);
        last = now;
      }).observe(document.body, { childList: true, subtree: true, attributes: true, characterData: true });
      window.__fake.hold('search');
    });
    const shown = () => page.evaluate(() => window.__shown);
    await page.locator('.home-search .search-input').fill('cat2');
    await page.locator('.home-search .search-input').press('Enter');
    await page.getByText('搜索中...').waitFor();
    await page.waitForFunction(() => window.__fake.calls.some((c) => c.cmd === 'search'));
    await settled(page);
    assert.deepEqual(await shown(), []);
    await page.evaluate(() => window.__fake.release('search'));
    await page.locator('.search-row').waitFor();
    assert.deepEqual(await shown(), ['rows: cat2.jpg']);

    // A new query from the page's own box: the rows of the last one go, and "not found" waits for its answer.
    await page.evaluate(() => window.__fake.hold('search'));
    await page.locator('.search-page-box .search-input').fill('zebra');
    await page.locator('.search-page-box .search-input').press('Enter');
    await page.getByText('搜索中...').waitFor();
    await page.waitForFunction(() => window.__fake.calls.filter((c) => c.cmd === 'search').length === 2);
    await settled(page);
    assert.equal(await page.locator('.search-row').count(), 0);
    assert.deepEqual(await shown(), ['rows: cat2.jpg']);
    await page.evaluate(() => window.__fake.release('search'));
    await page.getByText('未找到 "zebra" 相关的结果').waitFor();
    assert.deepEqual(await shown(), ['rows: cat2.jpg', 'not found: 未找到 "zebra" 相关的结果']);
  });
});

test('AI finds are marked and counted; a degraded answer shows its tip for 3 seconds', async () => {
  const answer = {
    results: [
      { file_name: 'beach.jpg', file_path: '/p/beach.jpg', file_size: 1048576, file_type: 'image', source: '', modified_at: null, similarity: 0.874, ai_discovered: true },
      { file_name: 'cat.jpg', file_path: '/p/cat.jpg', file_size: 512, file_type: 'image', source: 'D盘', modified_at: '2020-01-01', similarity: null, ai_discovered: false },
    ],
    counts: { all: 2, image: 2, document: 0, video: 0, audio: 0, software: 0, other: 0 },
    ai_discovered_count: 1,
    ai_degraded: true,
  };
  await withPage('/search?q=sea&ai=1', { backend: { reply: { search: answer } }, clock: 'paused' }, async ({ page }) => {
    const tip = page.locator('.search-degraded', { hasText: '⚠️ 分词器加载失败，转为普通搜索模式' });
    await tip.waitFor();
    await advance(page, 2999);
    assert.equal(await tip.count(), 1);
    const ai = page.locator('.search-row.ai-row');
    assert.equal(await ai.locator('.ai-label').innerText(), 'AI 发现');
    assert.equal(await ai.locator('.search-row-detail').innerText(), '1.0 MB · 匹配度 87%');
    assert.equal(await ai.locator('.search-row-right').innerText(), '87%');
    assert.equal(await ai.locator('.search-row-path').innerText(), '/p/beach.jpg');
    assert.equal(await page.locator('.search-row:not(.ai-row) .search-row-right').innerText(), '512 B');
    assert.equal(await page.locator('.titlebar-right').innerText(), '找到 2 个结果（含 1 个 AI 发现）');
    await advance(page, 1);
    await tip.waitFor({ state: 'detached' });
  });
});

test('a picture search that failed shows its text; name finds still list', async () => {
  const answer = {
    results: [
      { file_name: 'cat.jpg', file_path: '/p/cat.jpg', file_size: 512, file_type: 'image', source: 'D盘', modified_at: '2020-01-01', similarity: null, ai_discovered: false },
    ],
    counts: { all: 1, image: 1, document: 0, video: 0, audio: 0, software: 0, other: 0 },
    ai_discovered_count: 0,
    ai_degraded: false,
    ai_error: '图片索引不可用',
  };
  await withPage('/search?q=cat&ai=1', { backend: { reply: { search: answer } }, clock: 'paused' }, async ({ page }) => {
    await page.locator('.search-degraded', { hasText: '⚠️ 图片搜索失败：图片索引不可用' }).waitFor();
    assert.equal(await page.locator('.search-row').count(), 1);
  });
});

// Without the models the picture search cannot run: the search says so and the frame's notice tells
// what is missing, as "find similar" does; it never says that nothing was found.
test('a picture search without the models opens the model notice instead of "not found"', async () => {
  await withPage('/search?q=bird&ai=1', { backend: { files: catFiles, ai: { ready: false, loadFails: true } } }, async ({ page }) => {
    const notice = page.getByRole('dialog', { name: 'AI 模型未就绪' });
    await notice.waitFor();
    await notice.getByRole('button', { name: '知道了' }).click();
    await page.locator('.search-empty .search-picture-failure', { hasText: 'AI 模型尚未就绪，暂时无法按画面内容搜索' }).waitFor();
    assert.equal(await page.getByText('未找到', { exact: false }).count(), 0);
    assert.equal(await page.locator('.search-degraded').count(), 0);

    // Name finds still list, under a line that says the pictures were not searched.
    await page.locator('.search-page-box .search-input').fill('cat');
    await page.locator('.search-page-box .search-input').press('Enter');
    await notice.waitFor();
    await notice.getByRole('button', { name: '知道了' }).click();
    await page.locator('.search-row').first().waitFor();
    assert.equal(await page.locator('.search-row').count(), 4);
    assert.equal(
      await page.locator('.search-results .search-picture-failure').innerText(),
      'AI 模型尚未就绪，暂时无法按画面内容搜索，以下是按文件名找到的结果',
    );

    // Without AI mode nothing of the kind is said.
    await page.evaluate(() => {
      history.pushState(null, '', '/search?q=bird');
      dispatchEvent(new PopStateEvent('popstate'));
    });
    await page.getByText('未找到 "bird" 相关的结果').waitFor();
    await settled(page);
    assert.equal(await notice.count(), 0);
    assert.equal(await page.locator('.search-picture-failure').count(), 0);
  });
});

const images = (n) =>
  Array.from({ length: n }, (_, i) => file(1000 + i, `p${i}.jpg`, 'image', `${2020 + (i % 5)}-0${1 + (i % 9)}-01 10:00:00`));

test('151 timeline files: the second page holds one file', async () => {
  await withPage('/timeline?type=image', { backend: { files: images(151) } }, async ({ page }) => {
    const text = page.locator('.timeline-page-text');
    await text.filter({ hasText: '第 1 页 · 本页 150 张' }).waitFor();
    assert.equal(await page.locator('.titlebar-title').innerText(), '🖼️ 图片');
    assert.equal(await page.locator('.titlebar-right').innerText(), '共 151 张');
    assert.deepEqual(await callsOf(page, 'get_type_year_range'), [{ fileType: 'image' }]);
    assert.deepEqual(await callsOf(page, 'get_timeline_files'), [{ fileType: 'image', yearFrom: 2020, yearTo: 2024, limit: 151, offset: 0 }]);
    assert.deepEqual(await page.locator('.year-group').evaluateAll((els) => els.map((e) => e.dataset.year)), ['2024', '2023', '2022', '2021', '2020']);
    const button = (name) => page.locator('.timeline-paging').getByRole('button', { name, exact: true });
    assert.equal(await button('首页').isDisabled(), true);
    assert.equal(await button('下一页').isDisabled(), false);
    assert.equal(await button('尾页').isDisabled(), false);
    await button('下一页').click();
    await text.filter({ hasText: '第 2 页 · 本页 1 张' }).waitFor();
    assert.equal(await page.locator('.timeline-tile').count(), 1);
    assert.deepEqual((await callsOf(page, 'get_timeline_files')).at(-1), { fileType: 'image', yearFrom: 2020, yearTo: 2024, limit: 151, offset: 150 });
    assert.equal(await button('下一页').isDisabled(), true);
    assert.equal(await button('尾页').isDisabled(), true);
    await button('首页').click();
    await text.filter({ hasText: '第 1 页 · 本页 150 张' }).waitFor();
  });
});

test('exactly 150 timeline files: no next page and no last page', async () => {
  await withPage('/timeline?type=image', { backend: { files: images(150) } }, async ({ page }) => {
    await page.locator('.timeline-page-text', { hasText: '第 1 页 · 本页 150 张' }).waitFor();
    const button = (name) => page.locator('.timeline-paging').getByRole('button', { name, exact: true });
    assert.equal(await button('下一页').isDisabled(), true);
    assert.equal(await button('尾页').isDisabled(), true);
  });
});

test('a deleted file leaves the timeline without a reload; the preview steps through pictures only', async () => {
  const files = [
    file(11, 'a.jpg', 'image'),
    file(12, 'b.mp4', 'video'),
    file(13, 'c.jpg', 'image', '2023-02-02 10:00:00'),
    file(14, 'd.pdf', 'document', null, 1048575),
    file(15, 'e.mp3', 'audio', '2023-03-03 10:00:00', 1023),
  ];
  await withPage('/timeline', { backend: { files } }, async ({ page, emit }) => {
    await page.locator('.timeline-tile[data-id="11"]').waitFor();
    assert.equal(await page.locator('.titlebar-title').innerText(), '🗂️ 全部');
    assert.deepEqual(await callsOf(page, 'get_type_year_range'), [{ fileType: null }]);
    assert.deepEqual(await page.locator('.year-group').evaluateAll((els) => els.map((e) => e.dataset.year)), ['未知', '2024', '2023']);
    assert.deepEqual(await page.locator('.timeline-file-size').allInnerTexts(), ['1024 KB', '1023 B']);
    assert.equal(await page.locator('.timeline-tile[data-id="12"] .timeline-play').innerText(), '▶');
    const loads = (await callsOf(page, 'get_timeline_files')).length;
    await emit('file:deleted', 11);
    await page.locator('.timeline-tile[data-id="11"]').waitFor({ state: 'detached' });
    await emit('file:deleted', '/c/c.jpg'); // the watcher's path: not an id
    assert.equal(await page.locator('.timeline-tile[data-id="13"]').count(), 1);
    assert.equal((await callsOf(page, 'get_timeline_files')).length, loads);
    assert.equal(await page.locator('.titlebar-right').innerText(), '共 5 项');

    await page.locator('.timeline-tile[data-id="13"]').click();
    await page.waitForURL((url) => url.pathname === '/preview' && url.searchParams.get('path') === '/c/c.jpg');
    assert.deepEqual(await page.evaluate(() => window.__kit.previewPaths()), ['/c/c.jpg']);
  });
});

test('a change of type loads the files once, for the new range', async () => {
  const files = [file(1, 'a.jpg', 'image', '2019-01-01'), file(2, 'b.pdf', 'document', '2021-01-01'), file(3, 'c.pdf', 'document', '2022-06-01')];
  await withPage('/', { backend: { files } }, async ({ page }) => {
    await page.locator('.wall-tile[data-type="image"]').click();
    await page.locator('.timeline-tile[data-id="1"]').waitFor();
    await page.getByRole('button', { name: '← 返回首页' }).click();
    await page.locator('.wall-tile[data-type="document"]').click();
    await page.locator('.timeline-file[data-id="3"]').waitFor();
    assert.deepEqual(await callsOf(page, 'get_timeline_files'), [
      { fileType: 'image', yearFrom: 2019, yearTo: 2019, limit: 151, offset: 0 },
      { fileType: 'document', yearFrom: 2021, yearTo: 2022, limit: 151, offset: 0 },
    ]);
    // The year selector narrows the range and goes back to the first page.
    await page.locator('.timeline-page .year-select').selectOption('2022');
    await page.waitForFunction(() => document.querySelectorAll('.timeline-file').length === 1);
    assert.deepEqual((await callsOf(page, 'get_timeline_files')).at(-1), { fileType: 'document', yearFrom: 2022, yearTo: 2022, limit: 151, offset: 0 });
  });
});
