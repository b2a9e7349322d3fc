import { beforeEach, describe, expect, it } from 'vitest';
import { setTransport } from '../bridge/index.js';
import { createTestTransport } from '../bridge/testing.js';
import { waitForThumbnail, waitingPaths } from '../bridge/thumbnails.js';
import { advance, enqueue } from './sourceQueues.js';
import { layoutStore, setLayout, sidebarStore } from './stores.js';

describe('new-source queues', () => {
  const byName = (a, b) => a.sourceName === b.sourceName;
  const e = (n) => ({ sourceName: n });
  it('shows the first entry at once, queues the rest in order and skips duplicates', () => {
    let s = { queue: [], current: null };
    s = enqueue(s, e('E'), byName);
    expect(s).toEqual({ queue: [], current: e('E') });
    s = enqueue(s, e('F'), byName);
    s = enqueue(s, e('E'), byName);
    s = enqueue(s, e('F'), byName);
    expect(s.queue).toEqual([e('F')]);
    s = enqueue(s, e('F'), null); // start-up entries are not de-duplicated
    expect(s.queue).toHaveLength(2);
    s = advance(advance(advance(s)));
    expect(s).toEqual({ queue: [], current: null });
  });
});

describe('stores', () => {
  let fake;
  beforeEach(() => {
    fake = createTestTransport({
      detect_available_sources: () => [],
      get_tags: () => {
        throw 'locked';
      },
    });
    setTransport(fake);
  });

  it('replaces the whole layout on every call', () => {
    setLayout({ title: 'A', backTo: '首页', hideSidebar: true });
    setLayout({ title: 'B' });
    expect(layoutStore.get()).toMatchObject({
      title: 'B',
      backTo: null,
      hideSidebar: false,
      homeMode: false,
      rightInfo: null,
    });
  });

  it('refreshes with an empty tag list when get_tags fails, and falls back to the defaults', async () => {
    await sidebarStore.refresh();
    expect(sidebarStore.get().sections[0].title).toBe('💾 外部设备');
    expect(sidebarStore.get().loading).toBe(false);
    fake.commands.detect_available_sources = () => {
      throw 'db';
    };
    await sidebarStore.refresh();
    expect(sidebarStore.get().sections[0].items.map((i) => i.id)).toEqual(['c-drive', 'd-drive']);
  });

  it('dispatches a thumbnail event to the tiles of its path only', () => {
    const seen = [];
    const stopA = waitForThumbnail('/a.jpg', { ready: (b) => seen.push(['a1', b]) });
    const stopB = waitForThumbnail('/a.jpg', { ready: (b) => seen.push(['a2', b]) });
    const stopC = waitForThumbnail('/c.jpg', {
      ready: (b) => seen.push(['c', b]),
      unavailable: () => seen.push(['c', 'none']),
    });
    fake.emit('thumbnail:ready', { file_path: '/a.jpg', base64: 'QQ==' });
    fake.emit('thumbnail:unavailable', { file_path: '/c.jpg' });
    fake.emit('thumbnail:ready', { file_path: '/zzz.jpg', base64: 'x' });
    expect(seen).toEqual([
      ['a1', 'QQ=='],
      ['a2', 'QQ=='],
      ['c', 'none'],
    ]);
    stopA();
    stopB();
    stopC();
    expect(waitingPaths()).toBe(0);
  });
});
