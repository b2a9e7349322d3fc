import { describe, expect, it } from 'vitest';
import { fileNameOf, folderOf, shownPath, splitPath } from './paths.js';
import { CARD_GRADIENTS, cardGradient, deleteQuestion, isDeletableSource, memoriesCache } from './shared.js';
import { filledSpan, moveLower, moveUpper, selectorValue } from './yearRange.js';

describe('the question before deleting one file', () => {
  it.each([
    ['C盘', '确定要将 a.jpg 移入回收站吗？可在回收站中恢复。'],
    ['E盘', '确定要将 a.jpg 移入回收站吗？可在回收站中恢复。'],
    [undefined, '确定要将 a.jpg 移入回收站吗？可在回收站中恢复。'],
    ['手机-Pixel', '确定要删除 a.jpg 吗？手机文件将直接删除，此操作不可撤销。'],
  ])('a file of %s', (source, question) => expect(deleteQuestion('a.jpg', source)).toBe(question));
});

describe('deletable sources', () => {
  it.each([
    ['cloud', true, false],
    ['usb', false, false],
    ['phone', false, false],
    ['usb', true, true],
    ['phone', true, true],
    ['local', false, true],
    [undefined, undefined, true],
  ])('%s connected=%s → %s', (type, connected, want) => {
    expect(isDeletableSource(type, connected)).toBe(want);
  });
});

describe('card gradients', () => {
  it('has twelve pairs and the 13th card reuses the first', () => {
    expect(CARD_GRADIENTS).toHaveLength(12);
    expect(cardGradient(0)).toBe('linear-gradient(135deg, #667eea, #764ba2)');
    expect(cardGradient(12)).toBe(cardGradient(0));
    expect(cardGradient(11)).toBe('linear-gradient(135deg, #fc5c7d, #6a82fb)');
  });
});

describe('paths', () => {
  it.each([
    ['/media/usb/photos/a.jpg', ['media', 'usb', 'photos', 'a.jpg'], 'a.jpg', '/media/usb/photos'],
    ['E:\\photos\\b.png', ['E:', 'photos', 'b.png'], 'b.png', 'E:\\photos'],
    ['phone:/DCIM\\Camera/c.mp4', ['phone:', 'DCIM', 'Camera', 'c.mp4'], 'c.mp4', 'phone:/DCIM\\Camera'],
    ['/a.jpg', ['a.jpg'], 'a.jpg', '/'],
    ['', [], '', ''],
    // Cloud rows: the drive's key behind its mark, split and shown as the drive's own path.
    ['\uE001/相册/a.jpg', ['相册', 'a.jpg'], 'a.jpg', '/相册'],
    ['\uE002file-id-1', ['file-id-1'], 'file-id-1', ''],
    ['\uE003dirkey/fileid', ['dirkey', 'fileid'], 'fileid', 'dirkey'],
  ])('%s', (path, parts, name, folder) => {
    expect(splitPath(path)).toEqual(parts);
    expect(fileNameOf(path)).toBe(name);
    expect(folderOf(path)).toBe(folder);
  });
  it('shows a cloud row without its mark, and any other path as it is', () => {
    expect(shownPath('\uE001/相册/a.jpg')).toBe('/相册/a.jpg');
    expect(shownPath('\uE002\uE002x')).toBe('\uE002x'); // only the leading mark is the drive's
    expect(shownPath('/home/u/\uE001.jpg')).toBe('/home/u/\uE001.jpg');
    expect(shownPath(null)).toBe('');
  });
});

describe('year range', () => {
  it.each([
    [[2020, 2020], 2020, 'single picked year', '2020'],
    [[2018, 2026], null, 'everything', 'all'],
    [[2018, 2026], 2019, 'everything after a pick moved away', 'all'],
    [[2019, 2021], null, 'a custom range', 'custom'],
    [[2020, 2020], null, 'one year not picked', 'custom'],
  ])('%j picked %s (%s) → %s', (range, picked, _, want) => {
    expect(selectorValue(range, picked, 2018, 2026)).toBe(want);
  });

  it('fills the slider between the handles, even with one year only', () => {
    expect(filledSpan([2020, 2022], 2018, 2026)).toEqual([0.25, 0.5]);
    expect(filledSpan([2020, 2020], 2020, 2020)).toEqual([0, 0]);
  });

  it.each([
    ['picked, from = p, g ≤ p', 2019, [2020, 2020], 2020, [2019, 2020]],
    ['picked, from = p, g > p', 2022, [2020, 2020], 2020, [2020, 2022]],
    ['picked, from ≠ p, g ≤ to', 2019, [2021, 2023], 2020, [2019, 2023]],
    ['picked, from ≠ p, g > to', 2024, [2021, 2023], 2020, null],
    ['no pick, g ≤ to', 2018, [2020, 2022], null, [2018, 2022]],
    ['no pick, g > to', 2023, [2020, 2022], null, null],
  ])('lower handle: %s', (_, g, range, picked, want) => {
    expect(moveLower(g, range, picked)).toEqual(want);
  });

  it.each([
    ['picked, g ≥ p', 2022, [2020, 2020], 2020, [2020, 2022]],
    ['picked, g < p', 2019, [2019, 2020], 2020, null],
    ['no pick, from = to, g ≥ from', 2023, [2021, 2021], null, [2021, 2023]],
    ['no pick, from = to, g < from', 2019, [2021, 2021], null, [2019, 2021]],
    ['no pick, from ≠ to, g ≥ from', 2021, [2020, 2024], null, [2020, 2021]],
    ['no pick, from ≠ to, g < from', 2019, [2020, 2024], null, null],
  ])('upper handle: %s', (_, g, range, picked, want) => {
    expect(moveUpper(g, range, picked)).toEqual(want);
  });
});

describe('memories cache', () => {
  it('keeps the anniversaries and finds one by title', () => {
    memoriesCache.set([
      { memory_type: 'anniversary', title: '3年前的今天' },
      { memory_type: 'event', title: '旅行' },
      { memory_type: 'anniversary_month', title: '1年前的5月' },
    ]);
    expect(memoriesCache.all().map((m) => m.title)).toEqual(['3年前的今天', '1年前的5月']);
    expect(memoriesCache.find('旅行')).toBeNull();
    expect(memoriesCache.find('1年前的5月')).toMatchObject({ memory_type: 'anniversary_month' });
  });
});
