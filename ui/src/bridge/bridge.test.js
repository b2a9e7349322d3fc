import { beforeEach, describe, expect, it } from 'vitest';
import { closeWindow, invoke, listen, openUrl, setTransport } from './index.js';
import { createTestTransport } from './testing.js';

describe('bridge', () => {
  let fake;
  beforeEach(() => {
    fake = createTestTransport({
      get_storage_path: () => '/data',
      fails: () => {
        throw '删除文件失败: gone';
      },
      'plugin:window|close': () => null,
      'plugin:opener|open_url': () => null,
    });
    setTransport(fake);
  });

  it('answers a command with its result and fails with its text', async () => {
    await expect(invoke('get_storage_path')).resolves.toBe('/data');
    await expect(invoke('fails')).rejects.toBe('删除文件失败: gone');
    await expect(invoke('nope')).rejects.toBe('Command nope not found');
    expect(fake.calls.map((c) => c.cmd)).toEqual(['get_storage_path', 'fails', 'nope']);
  });

  it('delivers events to every listener until it is removed', () => {
    const seen = [];
    const stopA = listen('scan:progress', (e) => seen.push(['a', e.event, e.payload]));
    const stopB = listen('scan:progress', (e) => seen.push(['b', e.payload.files_found]));
    listen('other', () => seen.push(['other']));
    fake.emit('scan:progress', { files_found: 3 });
    stopA();
    stopA();
    fake.emit('scan:progress', { files_found: 4 });
    stopB();
    fake.emit('scan:progress', { files_found: 5 });
    expect(seen).toEqual([
      ['a', 'scan:progress', { files_found: 3 }],
      ['b', 3],
      ['b', 4],
    ]);
  });

  it('keeps delivering when one listener throws', () => {
    const seen = [];
    listen('x', () => {
      throw new Error('boom');
    });
    listen('x', (e) => seen.push(e.payload));
    fake.emit('x', 1);
    expect(seen).toEqual([1]);
  });

  it('catches an event emitted by the command it is waiting for', async () => {
    fake.commands.scan = () => {
      fake.emit('scan:done', 7);
      return 1;
    };
    const got = [];
    const stop = listen('scan:done', (e) => got.push(e.payload));
    await invoke('scan', {});
    stop();
    expect(got).toEqual([7]);
  });

  it('names the shell facilities', async () => {
    await closeWindow();
    await openUrl('https://service.example.com/privacy.html');
    expect(fake.calls).toEqual([
      { cmd: 'plugin:window|close', args: {} },
      { cmd: 'plugin:opener|open_url', args: { url: 'https://service.example.com/privacy.html' } },
    ]);
  });
});
