// Tag management and the page of one tag against the fake back end.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { fakePageSuite } from './harness.mjs';

const withPage = fakePageSuite();

const sent = (page, cmd) => page.evaluate((c) => window.__fake.calls.filter((x) => x.cmd === c).map((x) => x.args), cmd);

test('blank names send nothing; Enter creates in the form but not in the edit dialog', async () => {
  await withPage('/tags', {}, async ({ page }) => {
    await page.locator('.tag-card[data-tag="2"]').waitFor();
    assert.equal(await page.locator('.titlebar-right').innerText(), '共 2 个标签');
    await page.locator('.tag-add-card').click();
    const field = page.locator('.tag-form .tag-form-name');
    assert.ok(await field.evaluate((el) => el === document.activeElement));
    await field.fill('   ');
    await field.press('Enter');
    await page.locator('.tag-form').getByRole('button', { name: '创建' }).click();
    assert.deepEqual(await sent(page, 'create_tag'), []);

    await page.locator('.tag-palette.icons .palette-icon', { hasText: '🎵' }).click();
    await page.locator('.tag-palette.colors .palette-color[title="#8b5cf6"]').click();
    await field.fill(' 音乐会 ');
    await field.press('Enter');
    await page.locator('.tag-card', { hasText: '音乐会' }).waitFor();
    await page.locator('.source-sidebar .sidebar-item', { hasText: '音乐会' }).waitFor();
    assert.deepEqual(await sent(page, 'create_tag'), [{ name: '音乐会', icon: '🎵', color: '#8b5cf6' }]);
    assert.equal(await page.locator('.tag-form').count(), 0);
    assert.equal(await page.locator('.titlebar-right').innerText(), '共 3 个标签');
    // The form comes back empty, with its starting icon and colour.
    await page.locator('.tag-add-card').click();
    assert.equal(await field.inputValue(), '');
    await page.locator('.tag-palette.icons .palette-icon.chosen', { hasText: '📌' }).waitFor();
    assert.equal(await page.locator('.tag-palette.colors .palette-color.chosen').count(), 0);

    // The edit dialog: Enter does nothing, a blank name saves nothing, "保存" saves all three values.
    await page.locator('.tag-card[data-tag="1"] .tag-card-edit').click();
    const dialog = page.locator('[role="dialog"]', { hasText: '编辑标签' });
    const name = dialog.locator('.tag-form-name');
    assert.equal(await name.inputValue(), '家庭');
    await name.fill('家人');
    await name.press('Enter');
    await name.fill('  ');
    await dialog.getByRole('button', { name: '保存' }).click();
    assert.deepEqual(await sent(page, 'update_tag'), []);
    await name.fill('家人');
    await dialog.getByRole('button', { name: '保存' }).click();
    await dialog.waitFor({ state: 'detached' });
    await page.locator('.tag-card[data-tag="1"]', { hasText: '家人' }).waitFor();
    assert.deepEqual(await sent(page, 'update_tag'), [{ id: 1, name: '家人', icon: '🏠', color: '#4a90d9' }]);
  });
});

test('deleting a tag goes through its confirmation; the background closes a dialog without a change', async () => {
  await withPage('/tags?new=1', {}, async ({ page }) => {
    await page.locator('.tag-form .tag-form-name').waitFor();
    await page.locator('.tag-card[data-tag="2"] .tag-card-edit').click();
    await page.locator('.modal-overlay').click({ position: { x: 5, y: 5 } });
    await page.locator('[role="dialog"]').waitFor({ state: 'detached' });
    await page.locator('.tag-card[data-tag="2"] .tag-card-edit').click();
    await page.getByRole('button', { name: '删除标签' }).click();
    const confirm = page.locator('[role="dialog"]', { hasText: '确定要删除标签' });
    await confirm.getByText('此操作将清除所有文件上该标签的关联，不可撤销。').waitFor();
    assert.equal(await confirm.locator('b').innerText(), '✈️ 旅行');
    await confirm.getByRole('button', { name: '确认删除' }).click();
    await page.locator('.tag-card[data-tag="2"]').waitFor({ state: 'detached' });
    await page.locator('.source-sidebar [data-item="tag-2"]').waitFor({ state: 'detached' });
    assert.deepEqual(await sent(page, 'delete_tag'), [{ id: 2 }]);
    // A failure shows the back end's text and keeps the dialog.
    await page.evaluate(() => window.__fake.fail('delete_tag', 'database is locked'));
    const alerts = [];
    page.on('dialog', (d) => {
      alerts.push(d.message());
      d.accept();
    });
    await page.locator('.tag-card[data-tag="1"] .tag-card-edit').click();
    await page.getByRole('button', { name: '删除标签' }).click();
    await confirm.getByRole('button', { name: '确认删除' }).click();
    await page.waitForFunction(() => window.__fake.calls.filter((c) => c.cmd === 'delete_tag').length === 2);
    await confirm.waitFor();
    assert.deepEqual(alerts, ['database is locked']);
  });
});

const FILES = [
  { file_id: 11, file_path: '/home/me/a.jpg', file_name: 'a.jpg', file_size: 10, file_type: 'image', source: 'C盘', modified_at: '2024-05-01 10:00:00' },
  { file_id: 12, file_path: '/home/me/b.jpg', file_name: 'b.jpg', file_size: 10, file_type: 'image', source: 'C盘', modified_at: '2019-01-01 10:00:00' },
  { file_id: 13, file_path: '/home/me/c.txt', file_name: 'c.txt', file_size: 2048, file_type: 'document', source: 'C盘', modified_at: null },
];

test('the tag page appends and removes files on tag changes made elsewhere and drops deleted ones', async () => {
  await withPage('/tag/1?name=%E5%AE%B6%E5%BA%AD', { backend: { files: FILES, fileTags: { 11: [1], 13: [1] } } }, async ({ page, emit }) => {
    const tagPage = page.locator('.tag-page[data-tag="1"]');
    await tagPage.locator('.photo-card[data-path="/home/me/a.jpg"]').waitFor();
    assert.equal(await page.locator('.titlebar-title').innerText(), '🏷️ 家庭');
    assert.equal(await page.locator('.titlebar-right').innerText(), '2 项');
    // The undated file is never hidden by the year range and stands under "未知日期".
    await tagPage.locator('.month-group[data-month="未知日期"] .file-row', { hasText: 'c.txt' }).waitFor();
    assert.equal(await tagPage.locator('.file-row-size').innerText(), '2.0 KB');

    // Tag b.jpg from the source page: the hidden tag page gains it.
    await page.locator('.source-sidebar [data-item="C盘"]').click();
    const card = page.locator('.source-page .photo-card[data-path="/home/me/b.jpg"]');
    await card.click({ button: 'right' });
    const menu = page.locator('.context-menu');
    await menu.locator('.has-submenu').hover();
    await menu.locator('.tag-picker-row', { hasText: '家庭' }).dispatchEvent('mousedown');
    await menu.waitFor({ state: 'detached' });
    await page.locator('.source-sidebar [data-item="tag-1"]').click();
    await tagPage.locator('.photo-card[data-path="/home/me/b.jpg"]').waitFor();
    assert.equal(await page.locator('.titlebar-right').innerText(), '3 项');
    assert.equal(await page.evaluate(() => window.__fake.calls.filter((c) => c.cmd === 'get_files_by_tag').length), 1);
    // The range follows the years of the list.
    assert.deepEqual(await tagPage.locator('.year-label.lit').allInnerTexts(), ['2019', '2020', '2021', '2022', '2023', '2024']);

    // In the grid, the added file stands last.
    await tagPage.getByRole('button', { name: '🖼️ 网格' }).click();
    assert.deepEqual(
      await tagPage.locator('.photo-card').evaluateAll((cards) => cards.map((c) => c.dataset.path)),
      ['/home/me/a.jpg', '/home/me/c.txt', '/home/me/b.jpg'],
    );

    // Removing this tag through the page's own menu takes the file out.
    await tagPage.locator('.photo-card[data-path="/home/me/a.jpg"]').click({ button: 'right' });
    await menu.locator('.has-submenu').hover();
    await menu.locator('.tag-picker-row', { hasText: '家庭' }).dispatchEvent('mousedown');
    await tagPage.locator('.photo-card[data-path="/home/me/a.jpg"]').waitFor({ state: 'detached' });

    // A deletion anywhere drops the file; a watcher's path payload changes nothing.
    await emit('file:deleted', '/home/me/b.jpg');
    await emit('file:deleted', 12);
    await tagPage.locator('.photo-card[data-path="/home/me/b.jpg"]').waitFor({ state: 'detached' });
    assert.equal(await tagPage.locator('.photo-card').count(), 1);
    assert.equal(await page.locator('.titlebar-right').innerText(), '1 项');
  });
});

test('a tag without files shows its notice; "source:data-cleared" reloads the list', async () => {
  await withPage('/tag/2', { backend: { files: FILES } }, async ({ page, emit }) => {
    await page.locator('.tag-page .empty-notice', { hasText: '暂无文件' }).waitFor();
    assert.equal(await page.locator('.titlebar-title').innerText(), '🏷️ 标签');
    assert.equal(await page.locator('.tag-page .view-tabs').count(), 0);
    await page.evaluate(() => {
      window.__fake.state.fileTags[12] = [2];
    });
    await emit('source:data-cleared', '__all__');
    await page.locator('.tag-page .photo-card[data-path="/home/me/b.jpg"]').waitFor();
    assert.equal(await page.evaluate(() => window.__fake.calls.filter((c) => c.cmd === 'get_files_by_tag').length), 2);
  });
});
