// Tag management against the real back end: a tag created in the form, renamed in the edit dialog and
// deleted through its confirmation; the catalogue and the sidebar follow each step.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { openPage, startBackend } from './harness.mjs';

let backend;

before(async () => {
  backend = await startBackend();
});

after(async () => {
  await backend?.stop();
});

const tagsNamed = (page, name) =>
  page.evaluate(async (n) => (await window.__kolvanetBridge.invoke('get_tags')).filter((t) => t.name === n), name);

test('a tag is created, renamed and deleted through the page', async () => {
  const session = await openPage(backend, '/tags');
  const { page } = session;
  const alerts = [];
  page.on('dialog', (d) => {
    alerts.push(d.message());
    d.accept();
  });
  try {
    await page.evaluate(() => window.__kolvanetBridge.invoke('set_privacy_agreed'));
    await page.reload();
    await page.locator('.tag-add-card').click();
    await page.locator('.tag-palette.icons .palette-icon', { hasText: '🎵' }).click();
    await page.locator('.tag-palette.colors .palette-color[title="#8b5cf6"]').click();
    await page.locator('.tag-form .tag-form-name').fill('音乐会');
    await page.locator('.tag-form').getByRole('button', { name: '创建' }).click();
    const card = page.locator('.tag-card', { hasText: '音乐会' });
    await card.waitFor();
    const [made] = await tagsNamed(page, '音乐会');
    assert.deepEqual({ icon: made.icon, color: made.color, count: made.count }, { icon: '🎵', color: '#8b5cf6', count: 0 });
    await page.locator(`.source-sidebar [data-item="tag-${made.id}"]`).waitFor();

    await card.locator('.tag-card-edit').click();
    const dialog = page.locator('[role="dialog"]', { hasText: '编辑标签' });
    await dialog.locator('.tag-form-name').fill('演唱会');
    await dialog.getByRole('button', { name: '保存' }).click();
    await dialog.waitFor({ state: 'detached' });
    await page.locator(`.tag-card[data-tag="${made.id}"]`, { hasText: '演唱会' }).waitFor();
    assert.deepEqual((await tagsNamed(page, '演唱会')).map((t) => t.id), [made.id]);

    await page.locator(`.tag-card[data-tag="${made.id}"] .tag-card-edit`).click();
    await page.getByRole('button', { name: '删除标签' }).click();
    await page.locator('[role="dialog"]', { hasText: '确定要删除标签' }).getByRole('button', { name: '确认删除' }).click();
    await page.locator(`.tag-card[data-tag="${made.id}"]`).waitFor({ state: 'detached' });
    await page.locator(`.source-sidebar [data-item="tag-${made.id}"]`).waitFor({ state: 'detached' });
    assert.deepEqual(await tagsNamed(page, '演唱会'), []);
    assert.deepEqual(alerts, []);
    assert.deepEqual(session.errors, []);
  } finally {
    await session.close();
  }
});
