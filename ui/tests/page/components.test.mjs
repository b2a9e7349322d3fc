// Shared components in a real browser against the fake back end: thumbnails from one event and the
// cache, the file menu's delete rule, tagging through the menu, undecodable pictures.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { openFakePage, serveDist } from './harness.mjs';

let server;
before(async () => {
  server = await serveDist();
});
after(async () => {
  await server?.close();
});

async function withPage(options, body) {
  const session = await openFakePage(server, '/', options);
  try {
    await session.page.locator('.source-sidebar [data-item="tag-1"]').waitFor();
    await body(session);
    assert.deepEqual(session.errors, []);
  } finally {
    await session.close();
  }
}

// A small JPEG made by the browser itself, as base64.
const jpegBase64 = (page) =>
  page.evaluate(() => {
    const c = document.createElement('canvas');
    c.width = c.height = 4;
    const g = c.getContext('2d');
    g.fillStyle = '#c33';
    g.fillRect(0, 0, 4, 4);
    return c.toDataURL('image/jpeg').split(',')[1];
  });

// get_thumbnail calls for paths other than the home page's own covers (those of the fake catalogue).
const thumbnailCalls = (page) =>
  page.evaluate(
    () =>
      window.__fake.calls.filter((c) => c.cmd === 'get_thumbnail' && !window.__fake.state.files.some((f) => f.file_path === c.args.filePath))
        .length,
  );

test('two tiles of one path fill from one event, a third comes from the cache without a call', async () => {
  await withPage({}, async ({ page, emit }) => {
    const path = 'E:\\photos\\x.jpg';
    await page.evaluate((p) => window.__kit.show('thumbnails', { paths: [p, p, '/other.jpg'] }), path);
    await page.waitForFunction(
      () =>
        window.__fake.calls.filter((c) => c.cmd === 'get_thumbnail' && !window.__fake.state.files.some((f) => f.file_path === c.args.filePath))
          .length === 3,
    );
    assert.equal(await page.locator('#kit-stage .thumb-fallback', { hasText: '🖼️' }).count(), 3);
    const b64 = await jpegBase64(page);
    await emit('thumbnail:ready', { file_path: path, base64: b64 });
    await page.waitForFunction(() => document.querySelectorAll('#kit-stage img.kit-thumb').length === 2);
    const srcs = await page.locator('#kit-stage img.kit-thumb').evaluateAll((els) => els.map((e) => e.getAttribute('src')));
    assert.deepEqual(srcs, [`data:image/jpeg;base64,${b64}`, `data:image/jpeg;base64,${b64}`]);
    const before = await thumbnailCalls(page);
    await page.evaluate((p) => window.__kit.show('thumbnails', { paths: [p, p, '/other.jpg', p] }), path);
    await page.locator('#kit-stage [data-tile="3"] img.kit-thumb').waitFor();
    assert.equal(await thumbnailCalls(page), before);
  });
});

test('a picture the browser cannot decode keeps its thumbnail', async () => {
  await withPage({}, async ({ page }) => {
    const b64 = await jpegBase64(page);
    const thumb = `data:image/jpeg;base64,${b64}`;
    await page.evaluate((t) => window.__kit.show('undecodable', { src: 'data:image/jpeg;base64,AAAAAAAA', fallbackSrc: t }), thumb);
    await page.waitForFunction((t) => document.querySelector('#kit-stage img.kit-image')?.getAttribute('src') === t, thumb);
    await page.evaluate(() => window.__kit.show('undecodable', { src: 'data:image/jpeg;base64,AAAAAAAA' }));
    await page.locator('#kit-stage .kit-text', { hasText: '无图' }).waitFor();
  });
});

const FILES = [
  { file_id: 11, file_path: '/media/c/a.jpg', file_name: 'a.jpg', file_size: 10, file_type: 'image', source: 'C盘', modified_at: null },
  { file_id: 12, file_path: '/media/e/b.jpg', file_name: 'b.jpg', file_size: 10, file_type: 'image', source: 'E盘', modified_at: null },
  { file_id: 13, file_path: '/baidu/c.jpg', file_name: 'c.jpg', file_size: 10, file_type: 'image', source: '百度网盘', modified_at: null },
  { file_id: 14, file_path: '/media/c/d.pdf', file_name: 'd.pdf', file_size: 10, file_type: 'document', source: 'C盘', modified_at: null },
];

async function menuFor(page, path) {
  await page.locator(`#kit-stage .photo-card[data-path="${path}"]`).click({ button: 'right' });
  const menu = page.locator('.context-menu');
  await menu.waitFor();
  return menu;
}

test('no delete entry for a cloud file or a file on a disconnected drive', async () => {
  await withPage({ backend: { files: FILES } }, async ({ page }) => {
    await page.evaluate(() => window.__kit.show('grid'));
    const cards = page.locator('#kit-stage .photo-card');
    await cards.nth(3).waitFor();
    // Gradients follow the card's place.
    assert.ok((await cards.nth(1).getAttribute('style')).includes('rgb(240, 147, 251), rgb(245, 87, 108)'));
    for (const [path, deletable] of [
      ['/media/c/a.jpg', true],
      ['/media/e/b.jpg', false],
      ['/baidu/c.jpg', false],
    ]) {
      const menu = await menuFor(page, path);
      await menu.getByText('🔍 找相似的').waitFor();
      assert.equal(await menu.getByText('🗑️ 删除文件').count(), deletable ? 1 : 0, path);
      await page.mouse.click(5, 5);
      await menu.waitFor({ state: 'detached' });
    }
    const menu = await menuFor(page, '/media/c/d.pdf');
    await menu.getByText('🔍 预览').waitFor();
    assert.equal(await menu.getByText('🔍 找相似的').count(), 0);
  });
});

test('deleting asks first and moves the file to the recycle bin', async () => {
  await withPage({ backend: { files: FILES } }, async ({ page }) => {
    await page.evaluate(() => window.__kit.show('grid'));
    const questions = [];
    page.on('dialog', (d) => {
      questions.push(d.message());
      d.accept();
    });
    const menu = await menuFor(page, '/media/c/a.jpg');
    await menu.getByText('🗑️ 删除文件').click();
    await page.waitForFunction(() => window.__fake.calls.some((c) => c.cmd === 'delete_file'));
    assert.deepEqual(questions, ['确定要将 a.jpg 移入回收站吗？可在回收站中恢复。']);
    const args = await page.evaluate(() => window.__fake.calls.find((c) => c.cmd === 'delete_file').args);
    assert.deepEqual(args, { filePath: '/media/c/a.jpg', permanent: false });
  });
});

test('tagging through the menu calls add_tag_to_file, raises that tag by one and shows the badge', async () => {
  await withPage({ backend: { files: FILES } }, async ({ page }) => {
    const sidebar = page.locator('.source-sidebar');
    const c = await sidebar.locator('[data-item="C盘"] .sidebar-count').innerText();
    assert.equal(await sidebar.locator('[data-item="tag-2"] .sidebar-count').innerText(), '0');
    await page.evaluate(() => window.__kit.show('grid'));
    const menu = await menuFor(page, '/media/c/a.jpg');
    await menu.locator('.has-submenu').hover();
    const row = menu.locator('.tag-picker-row', { hasText: '旅行' });
    await row.waitFor();
    // The file's own tag is ticked.
    await menu.locator('.tag-picker-row', { hasText: '家庭' }).locator('.tag-check', { hasText: '✓' }).waitFor();
    await row.dispatchEvent('mousedown');
    await menu.waitFor({ state: 'detached' });
    await sidebar.locator('[data-item="tag-2"] .sidebar-count', { hasText: '1' }).waitFor();
    assert.equal(await sidebar.locator('[data-item="tag-1"] .sidebar-count').innerText(), '2');
    assert.equal(await sidebar.locator('[data-item="C盘"] .sidebar-count').innerText(), c);
    const call = await page.evaluate(() => window.__fake.calls.find((x) => x.cmd === 'add_tag_to_file').args);
    assert.deepEqual(call, { filePath: '/media/c/a.jpg', tagId: 2 });
    // The grid shows both tags of the file.
    const badges = page.locator('#kit-stage .photo-card[data-path="/media/c/a.jpg"] .card-tag');
    await badges.nth(1).waitFor();
    assert.deepEqual(await badges.allInnerTexts(), ['🏠', '✈️']);
  });
});

test('a new tag from the picker is created with the default colour and the sidebar learns it', async () => {
  await withPage({ backend: { files: FILES } }, async ({ page }) => {
    await page.evaluate(() => window.__kit.show('grid'));
    const menu = await menuFor(page, '/media/c/a.jpg');
    await menu.locator('.has-submenu').hover();
    await menu.locator('.tag-picker-new').dispatchEvent('mousedown');
    const field = menu.getByPlaceholder('标签名称');
    await field.waitFor();
    assert.ok(await field.evaluate((el) => el === document.activeElement));
    await menu.locator('.tag-icon', { hasText: '🐱' }).dispatchEvent('mousedown');
    // Typing goes to the focused field; the pointer stays where it is, over the menu.
    await page.keyboard.type('  宠物  ');
    await page.keyboard.press('Enter');
    await page.locator('.source-sidebar .sidebar-item', { hasText: '宠物' }).waitFor();
    const args = await page.evaluate(() => window.__fake.calls.find((x) => x.cmd === 'create_tag').args);
    assert.deepEqual(args, { name: '宠物', icon: '🐱', color: '#4a90d9' });
    assert.equal(await page.evaluate(() => window.__fake.calls.some((x) => x.cmd === 'add_tag_to_file')), false);
  });
});
