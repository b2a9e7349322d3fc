// The settings page and the phone diagnostics page against the fake back end.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { advance, callsOf, fakePageSuite } from './harness.mjs';

const withPage = fakePageSuite();

// Answers every system dialog with `answer` (true accepts) and keeps its text.
function dialogs(page, answer = true) {
  const seen = [];
  page.on('dialog', (d) => {
    seen.push(d.message());
    if (answer) d.accept();
    else d.dismiss();
  });
  return seen;
}

const waitForCall = (page, cmd, n = 1) => page.waitForFunction(([c, k]) => window.__fake.calls.filter((x) => x.cmd === c).length >= k, [cmd, n]);

test('automatic indexing: the stored choice shows with its hint, and a change is sent at once', async () => {
  await withPage('/settings', { backend: { autoIndex: false } }, async ({ page }) => {
    const row = page.locator('[data-row="auto-index"]');
    await row.locator('.settings-hint.auto-off', { hasText: '（已关闭自动监控，文件变化不再更新，外接设备不弹窗）' }).waitFor();
    assert.equal(await page.locator('.titlebar-title').innerText(), '设置');
    await row.locator('select').selectOption({ label: '开启' });
    await row.locator('.settings-hint.auto-on', { hasText: '文件变化实时更新索引，外接设备插入时弹窗提示扫描' }).waitFor();
    assert.deepEqual(await callsOf(page, 'set_auto_index'), [{ enabled: true }]);
    assert.equal(await page.evaluate(() => window.__fake.state.autoIndex), true);
  });
});

test('statistics list devices and cloud drives; removal asks first and sends keepSource by kind', async () => {
  const files = [
    { file_id: 1, file_path: '/e/a.jpg', file_name: 'a.jpg', file_size: 3 * 1048576, file_type: 'image', source: 'E盘', modified_at: '2024-01-01 00:00:00' },
    { file_id: 2, file_path: 'baidu:/b.pdf', file_name: 'b.pdf', file_size: 1048576, file_type: 'document', source: '百度网盘', modified_at: '2024-01-01 00:00:00' },
  ];
  await withPage('/settings', { backend: { files } }, async ({ page }) => {
    const seen = dialogs(page, false);
    const stats = page.locator('[data-row="stats"]');
    await stats.getByText('2 文件 · 4.0 MB').waitFor();
    await stats.getByRole('button', { name: '展开 ▼' }).click();
    const list = page.locator('.settings-stats');
    assert.deepEqual(await list.locator('.settings-stats-title').allInnerTexts(), ['💻 本地磁盘', '💾 外部设备', '☁️ 云盘']);
    assert.equal(await list.locator('[data-item="C盘"] .settings-stats-count').innerText(), '1,234 文件');
    // No removal for local drives, the phone placeholder (0 files) or a cloud drive not connected.
    for (const id of ['C盘', 'add-phone', 'ali', 'weiyun']) assert.equal(await list.locator(`[data-item="${id}"] button`).count(), 0, id);
    assert.equal(await list.locator('[data-item="ali"] .settings-stats-count').count(), 0);
    assert.equal(await list.locator('[data-item="weiyun"] .settings-soon').innerText(), '（待上线）');
    assert.equal(await list.locator('[data-item="baidu"] img').getAttribute('src'), '/baidu-logo.jpeg');

    // Declined: nothing is sent.
    await list.locator('[data-item="E盘"]').getByRole('button', { name: '移除设备' }).click();
    assert.deepEqual(seen, ['确定要移除「E盘」吗？将清除该设备下的 5 条索引数据。']);
    assert.deepEqual(await callsOf(page, 'remove_source_data'), []);

    page.removeAllListeners('dialog');
    dialogs(page, true);
    for (const [id, button, keepSource, left] of [
      ['E盘', '移除设备', false, '1 文件 · 1.0 MB'],
      ['baidu', '清除数据', true, '0 文件 · 0 KB'],
    ]) {
      const statsReads = (await callsOf(page, 'get_db_stats')).length;
      await list.locator(`[data-item="${id}"]`).getByRole('button', { name: button }).click();
      await stats.getByText(left).waitFor();
      assert.equal((await callsOf(page, 'get_db_stats')).length, statsReads + 1);
      assert.deepEqual((await callsOf(page, 'remove_source_data')).at(-1), { sourceName: id === 'E盘' ? 'E盘' : '百度网盘', keepSource });
    }
    // The sidebar reloaded: the device is gone, the cloud drive kept but locked.
    await page.locator('.source-sidebar [data-item="E盘"]').waitFor({ state: 'detached' });
    await page.locator('.source-sidebar [data-item="baidu"].locked').waitFor();
    await list.locator('[data-item="baidu"] button').waitFor({ state: 'detached' });
  });
});

// Each branch of the update check: what the updater finds, what the user answers, what fails.
test('every branch of the update check', async () => {
  const cases = [
    { name: 'nothing found clears a pending version', update: { latest: '1.9.0', ignored: null }, release: null,
      texts: ['当前已是最新版本'], sent: [{ version: '' }], install: 0, dot: false },
    { name: 'found and accepted installs', update: { latest: null, ignored: null }, release: { version: '1.9.2', notes: '', pub_date: '' },
      answer: true, texts: ['发现新版本 v1.9.2，是否立即更新？'], sent: [{ version: '1.9.2' }], install: 1, dot: true },
    { name: 'found and declined ignores it', update: { latest: null, ignored: null }, release: { version: '1.9.2', notes: '', pub_date: '' },
      answer: false, texts: ['发现新版本 v1.9.2，是否立即更新？'], sent: [{ version: '1.9.2' }], install: 0, dot: false, ignored: 1 },
    { name: 'a failed check', update: { latest: '1.9.0', ignored: null }, fail: { 'plugin:updater|check': 'error sending request for url (https://api.vessimo.com/updates/update.json): timeout' },
      texts: ['检查更新失败：error sending request for url (https://api.vessimo.com/updates/update.json): timeout'], sent: [], install: 0, dot: true },
    { name: 'a failed install', update: { latest: null, ignored: null }, release: { version: '1.9.2', notes: '', pub_date: '' },
      fail: { 'plugin:updater|download_and_install': 'signature check failed' }, answer: true,
      texts: ['发现新版本 v1.9.2，是否立即更新？', '检查更新失败：signature check failed'], sent: [{ version: '1.9.2' }], install: 1, dot: true },
  ];
  for (const c of cases) {
    await withPage('/settings', { backend: { update: c.update, release: c.release, fail: c.fail } }, async ({ page }) => {
      const seen = [];
      page.on('dialog', (d) => {
        seen.push(d.message());
        if (d.type() === 'confirm' && !c.answer) d.dismiss();
        else d.accept();
      });
      const row = page.locator('[data-row="version"]');
      await row.getByText('v1.8.0').waitFor();
      const button = row.locator('.settings-update');
      assert.equal(await button.locator('.settings-dot').count(), c.update.latest ? 1 : 0, c.name);
      await button.click();
      await page.locator('.settings-update:enabled', { hasText: '检查更新' }).waitFor();
      assert.deepEqual(seen, c.texts, c.name);
      assert.deepEqual(await callsOf(page, 'set_update_available'), c.sent, c.name);
      assert.equal((await callsOf(page, 'plugin:updater|download_and_install')).length, c.install, c.name);
      assert.equal((await callsOf(page, 'mark_update_ignored')).length, c.ignored ?? 0, c.name);
      assert.equal(await button.locator('.settings-dot').count(), c.dot ? 1 : 0, c.name);
    });
  }
});

test('the button reads "检查中..." while a check runs; a version stored later shows its dot 5 s after the first display', async () => {
  await withPage('/settings', { clock: 'paused', backend: { update: { latest: '1.9.0', ignored: '1.9.0' } } }, async ({ page }) => {
    const button = page.locator('.settings-update');
    await page.locator('[data-row="version"]').getByText('v1.8.0').waitFor();
    assert.equal(await button.locator('.settings-dot').count(), 0);
    // A daily check stores a newer version: the second read shows it.
    await page.evaluate(() => (window.__fake.state.update.latest = '1.9.3'));
    await advance(page, 4900);
    assert.equal(await button.locator('.settings-dot').count(), 0);
    await advance(page, 200);
    await button.locator('.settings-dot').waitFor();
    assert.equal((await callsOf(page, 'get_update_state')).length, 2);

    await page.evaluate(() => window.__fake.hold('plugin:updater|check'));
    page.on('dialog', (d) => d.accept());
    await button.click();
    await page.locator('.settings-update:disabled', { hasText: '检查中...' }).waitFor();
    await button.click({ force: true });
    await page.evaluate(() => window.__fake.release('plugin:updater|check'));
    await page.locator('.settings-update:enabled', { hasText: '检查更新' }).waitFor();
    assert.equal((await callsOf(page, 'plugin:updater|check')).length, 1);
  });
});

test('feedback: the conversation, a send, a failed send keeping its text, the unread poll', async () => {
  const feedback = { unread: true, messages: [{ role: 'admin', content: '已收到', time: '2024-05-01 09:00:00' }] };
  await withPage('/settings', { clock: 'paused', backend: { feedback } }, async ({ page }) => {
    const open = page.locator('.settings-feedback-open');
    await open.locator('.settings-dot').waitFor();
    assert.deepEqual(await callsOf(page, 'check_feedback_unread'), [{ deviceId: 'a1b2c3d4e5f60718' }]);
    await advance(page, 30000);
    await waitForCall(page, 'check_feedback_unread', 2);

    await open.click();
    const dialog = page.getByRole('dialog', { name: '💬 意见反馈' });
    await dialog.locator('.feedback-message.admin', { hasText: '已收到' }).waitFor();
    assert.deepEqual(await dialog.locator('.feedback-message').allInnerTexts(), ['你好！有什么可以帮助你的？请在此留言，我们会尽快回复。', '已收到']);
    assert.deepEqual(await callsOf(page, 'mark_feedback_read'), [{ deviceId: 'a1b2c3d4e5f60718' }]);
    const input = dialog.getByPlaceholder('输入反馈内容...');
    assert.ok(await input.evaluate((el) => el === document.activeElement));

    // Blank sends nothing; Enter sends the trimmed text and the conversation is read again.
    await input.fill('   ');
    await input.press('Enter');
    await input.fill('  扫描很慢 ');
    await input.press('Enter');
    await dialog.locator('.feedback-message.mine', { hasText: '扫描很慢' }).waitFor();
    assert.deepEqual(await callsOf(page, 'send_feedback'), [{ deviceId: 'a1b2c3d4e5f60718', content: '扫描很慢' }]);
    assert.equal(await input.inputValue(), '');
    assert.equal((await callsOf(page, 'get_feedback_messages')).length, 2);

    await page.evaluate(() => window.__fake.fail('send_feedback', 'HTTP status 503 for url (https://api.vessimo.com/feedback/send)'));
    await input.fill('第二条');
    await dialog.getByRole('button', { name: '发送' }).click();
    await dialog.getByRole('alert').filter({ hasText: '发送失败: HTTP status 503 for url (https://api.vessimo.com/feedback/send)' }).waitFor();
    assert.equal(await input.inputValue(), '第二条');
    assert.ok(await input.isEnabled());

    const unreadBefore = (await callsOf(page, 'check_feedback_unread')).length;
    await dialog.getByRole('button', { name: '关闭' }).click();
    await dialog.waitFor({ state: 'detached' });
    await waitForCall(page, 'check_feedback_unread', unreadBefore + 1);
    await open.locator('.settings-dot').waitFor({ state: 'detached' });
  });
});

test('without a stored device id no feedback command is sent', async () => {
  await withPage('/settings', { clock: 'paused', backend: { deviceId: '', feedback: { unread: true, messages: [{ role: 'admin', content: 'x', time: '' }] } } }, async ({ page, calls }) => {
    await page.locator('[data-row="version"]').getByText('v1.8.0').waitFor();
    await advance(page, 31000);
    await page.locator('.settings-feedback-open').click();
    const dialog = page.getByRole('dialog');
    const input = dialog.getByPlaceholder('输入反馈内容...');
    await input.fill('你好');
    await input.press('Enter');
    assert.deepEqual(await dialog.locator('.feedback-message').allInnerTexts(), ['你好！有什么可以帮助你的？请在此留言，我们会尽快回复。']);
    await dialog.locator('.modal-close').click();
    const sent = (await calls()).filter((c) => ['check_feedback_unread', 'get_feedback_messages', 'mark_feedback_read', 'send_feedback'].includes(c));
    assert.deepEqual(sent, []);
  });
});

test('the delete-all dialog opens and closes by keyboard alone, focus going in and back', async () => {
  await withPage('/settings', {}, async ({ page }) => {
    await page.locator('[data-row="stats"]').waitFor();
    // Tab through the page until the button has the focus.
    let label = '';
    for (let n = 0; n < 60 && label !== '删除全部数据'; n++) {
      await page.keyboard.press('Tab');
      label = await page.evaluate(() => document.activeElement?.innerText ?? '');
    }
    assert.equal(label, '删除全部数据');
    await page.keyboard.press('Enter');
    const dialog = page.getByRole('dialog', { name: '确定要删除全部数据吗？' });
    await dialog.waitFor();
    assert.equal(await dialog.getAttribute('aria-modal'), 'true');
    assert.ok(await dialog.getByText('· 资料索引（2 条记录）').isVisible());
    assert.equal(await page.evaluate(() => document.activeElement.innerText), '取消');
    // Tab stays inside the dialog.
    await page.keyboard.press('Tab');
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement.innerText), '取消');
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    assert.equal(await page.evaluate(() => document.activeElement.innerText), '删除全部数据');
    assert.deepEqual(await callsOf(page, 'delete_all_data'), []);
  });
});

test('delete-all: cancel and the background change nothing; a failure keeps the dialog; success starts again at "/"', async () => {
  await withPage('/', {}, async ({ page }) => {
    await page.locator('.source-sidebar [data-item="settings"]').click();
    await page.waitForURL(/\/settings$/);
    const open = page.getByRole('button', { name: '删除全部数据' });
    const dialog = page.getByRole('dialog', { name: '确定要删除全部数据吗？' });
    await open.click();
    await dialog.getByRole('button', { name: '取消' }).click();
    await dialog.waitFor({ state: 'detached' });
    await open.click();
    await page.locator('.modal-overlay').click({ position: { x: 5, y: 5 } });
    await dialog.waitFor({ state: 'detached' });
    assert.deepEqual(await callsOf(page, 'delete_all_data'), []);

    const seen = dialogs(page);
    await page.evaluate(() => window.__fake.fail('delete_all_data', '全局写锁异常: busy'));
    await open.click();
    await dialog.getByRole('button', { name: '确认删除' }).click();
    await waitForCall(page, 'delete_all_data');
    assert.deepEqual(seen, ['删除失败: 全局写锁异常: busy']);
    assert.ok(await dialog.isVisible());

    await page.evaluate(() => {
      window.localStorage.setItem('kept', '1');
      window.__fake.reply('delete_all_data', null);
    });
    const length = await page.evaluate(() => history.length);
    await dialog.getByRole('button', { name: '确认删除' }).click();
    await page.waitForURL((u) => u.pathname === '/');
    await dialog.waitFor({ state: 'detached' });
    assert.equal(await page.evaluate(() => window.localStorage.length), 0);
    assert.equal(await page.evaluate(() => history.length), length);
  });
});

test('the two agreements open through the open-link facility', async () => {
  await withPage('/settings', {}, async ({ page }) => {
    await page.locator('[data-row="privacy"]').getByRole('button', { name: '查看 →' }).click();
    await page.locator('[data-row="terms"]').getByRole('button', { name: '查看 →' }).click();
    await waitForCall(page, 'plugin:opener|open_url', 2);
    assert.deepEqual(await callsOf(page, 'plugin:opener|open_url'), [
      { url: 'https://api.vessimo.com/privacy.html' },
      { url: 'https://api.vessimo.com/terms.html' },
    ]);
  });
});

test('phone diagnostics: the raw answer as indented JSON, Refresh clearing it, a failure', async () => {
  await withPage('/phone-diag', {}, async ({ page }) => {
    const out = page.locator('.phone-diag-output');
    await out.waitFor();
    const shown = JSON.parse(await out.innerText());
    assert.deepEqual(Object.keys(shown), ['phone_connected_key', 'phone_files_count', 'phone_files_sample', 'available_sources_phone', 'source_stats_phone']);
    assert.match(await out.innerText(), /^\{\n {2}"phone_connected_key": null,/);

    await page.evaluate(() => window.__fake.hold('phone_diag'));
    await page.getByRole('button', { name: 'Refresh' }).click();
    await out.waitFor({ state: 'detached' });
    await page.evaluate(() => {
      window.__fake.reply('phone_diag', { anything: [1, 2] });
      window.__fake.release('phone_diag');
    });
    await page.locator('.phone-diag-output', { hasText: '"anything"' }).waitFor();

    await page.evaluate(() => window.__fake.fail('phone_diag', '全局写锁异常: busy'));
    await page.getByRole('button', { name: 'Refresh' }).click();
    await page.locator('.phone-diag-error', { hasText: 'Error: 全局写锁异常: busy' }).waitFor();
    assert.equal(await out.count(), 0);
  });
});
