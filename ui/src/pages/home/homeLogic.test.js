import { describe, expect, it } from 'vitest';
import {
  allFinished,
  clearDelay,
  finishTask,
  memoryAddress,
  memoryKind,
  newTask,
  searchAddress,
  statusPieces,
  wallTiles,
} from './homeLogic.js';

describe('memory kinds', () => {
  it.each([
    ['3年前的今天', 'exact'],
    ['1年前的这个时候', 'week'],
    ['10年前的5月', 'month'],
    ['12年前的12月', 'month'],
    ['', 'month'],
    [null, 'month'],
  ])('%s → %s', (subtitle, kind) => {
    expect(memoryKind(subtitle)).toBe(kind);
  });

  it('opens the view by title and kind', () => {
    expect(memoryAddress({ title: '2021年5月3日 & 春', subtitle: '3年前的今天' })).toBe(
      '/memory-view?date=2021%E5%B9%B45%E6%9C%883%E6%97%A5%20%26%20%E6%98%A5&type=exact',
    );
  });
});

describe('media wall ranking', () => {
  const order = (counts) =>
    wallTiles({
      image_count: counts[0],
      video_count: counts[1],
      document_count: counts[2],
      audio_count: counts[3],
    }).map((t) => t.type);
  it.each([
    [
      [0, 0, 0, 0],
      ['image', 'video', 'document', 'audio'],
    ],
    [
      [5, 5, 5, 5],
      ['image', 'video', 'document', 'audio'],
    ],
    [
      [1, 2, 3, 4],
      ['audio', 'document', 'video', 'image'],
    ],
    [
      [5, 5, 9, 5],
      ['document', 'image', 'video', 'audio'],
    ],
    [
      [2, 7, 2, 7],
      ['video', 'audio', 'image', 'document'],
    ],
    [
      [3, 1, 3, 0],
      ['image', 'document', 'video', 'audio'],
    ],
  ])('%j → %j', (counts, want) => {
    expect(order(counts)).toEqual(want);
  });

  it('gives covers to pictures and videos only', () => {
    const tiles = wallTiles({
      image_count: 1,
      image_cover: ['/a.jpg'],
      video_cover: ['/b.mp4', ''],
      document_count: 0,
    });
    expect(Object.fromEntries(tiles.map((t) => [t.type, t.covers]))).toEqual({
      image: ['/a.jpg'],
      video: ['/b.mp4'],
      document: [],
      audio: [],
    });
  });
});

describe('search addresses', () => {
  it.each([
    [' cat ', true, '/search?q=cat&ai=1'],
    ['cat', false, '/search?q=cat'],
    ['猫 & 狗', false, '/search?q=%E7%8C%AB%20%26%20%E7%8B%97'],
    ['   ', true, null],
    ['', false, null],
  ])('%j ai=%s → %s', (text, ai, want) => {
    expect(searchAddress(text, ai)).toBe(want);
  });
});

describe('status line', () => {
  it('has no data form without files', () => {
    expect(statusPieces(null, {})).toBeNull();
    expect(statusPieces({ total_files: 0 }, {})).toBeNull();
  });
  it('separates thousands of the total and the pictures only', () => {
    const stats = { total_files: 12345, image_count: 10000, video_count: 2000, document_count: 345, total_size: 2048 };
    expect(statusPieces(stats, { local: '10:30' })).toEqual([
      '已索引 12,345 个文件',
      '(10,000 张照片 · 2000 视频 · 345 文档)',
      ' · 总大小 2 KB',
      ' · 上次扫描 10:30',
    ]);
    expect(statusPieces(stats, { local: null })).toHaveLength(3);
  });
});

describe('scan tasks', () => {
  it('clears 3 s after a last success and 4 s after a last failure', () => {
    let tasks = [newTask(1), newTask(2)];
    tasks = finishTask(tasks, 2, 'error', 1, { errorMsg: '扫描失败' });
    expect(allFinished(tasks)).toBe(false);
    const okLast = finishTask(tasks, 1, 'done', 2, { resultCount: 5 });
    expect(allFinished(okLast)).toBe(true);
    expect(clearDelay(okLast)).toBe(3000);
    let failLast = finishTask([newTask(1), newTask(2)], 1, 'done', 1);
    failLast = finishTask(failLast, 2, 'error', 2);
    expect(clearDelay(failLast)).toBe(4000);
  });
  it('ends a task once', () => {
    const tasks = finishTask(finishTask([newTask(1)], 1, 'done', 1, { resultCount: 3 }), 1, 'error', 2);
    expect(tasks[0]).toMatchObject({ status: 'done', resultCount: 3 });
  });
});
