import { describe, expect, it } from 'vitest';
import {
  compareText,
  confirmSize,
  durationText,
  homeSize,
  percent,
  reportGbSize,
  reportSize,
  searchSize,
  tenThousands,
  timelineSize,
  withSeparators,
} from './formats.js';

describe('sizes at the unit boundaries', () => {
  it.each([
    [0, '0 KB', '0 B', '0 B', '0 KB', '0 B'],
    [511, '0 KB', '511 B', '511 B', '0 KB', '511 B'],
    [1023, '1 KB', '1023 B', '1023 B', '1 KB', '1 KB'],
    [1024, '1 KB', '1.0 KB', '1 KB', '1 KB', '1 KB'],
    [1536, '2 KB', '1.5 KB', '2 KB', '2 KB', '2 KB'],
    [524287, '512 KB', '512.0 KB', '512 KB', '512 KB', '512 KB'],
    [524288, '512 KB', '512.0 KB', '512 KB', '512 KB', '1 MB'],
    [1048575, '1024 KB', '1024.0 KB', '1024 KB', '1024 KB', '1 MB'],
    [1048576, '1.0 MB', '1.0 MB', '1.0 MB', '1.0 MB', '1 MB'],
    [1073741823, '1024.0 MB', '1024.0 MB', '1024.0 MB', '1024.0 MB', '1024 MB'],
    [1073741824, '1.0 GB', '1.0 GB', '1.0 GB', '1.00 GB', '1.0 GB'],
    [5 * 1073741824 + 536870912, '5.5 GB', '5.5 GB', '5.5 GB', '5.50 GB', '5.5 GB'],
  ])(
    '%i bytes: home %s, search %s, timeline %s, confirmation %s, report %s',
    (bytes, home, search, timeline, confirm, report) => {
      expect(homeSize(bytes)).toBe(home);
      expect(searchSize(bytes)).toBe(search);
      expect(timelineSize(bytes)).toBe(timeline);
      expect(confirmSize(bytes)).toBe(confirm);
      expect(reportSize(bytes)).toBe(report);
    },
  );

  // The report never shows a count or a size that rounds to nothing.
  it.each([
    [0.04, '41 MB'],
    [0.0000001, '107 B'],
    [0.05, '0.1 GB'],
    [12.34, '12.3 GB'],
  ])('%f GB reads %s', (gb, text) => expect(reportGbSize(gb)).toBe(text));
  it.each([
    [0, '0'],
    [210, '210'],
    [9999, '9,999'],
    [10000, '1.0 万'],
    [123456, '12.3 万'],
  ])('%i files read %s', (n, text) => expect(tenThousands(n)).toBe(text));

  it.each([
    [0, '0秒'],
    [59.4, '59秒'],
    [59.6, '1分0秒'],
    [125, '2分5秒'],
    [3600, '60分0秒'],
  ])('%s seconds → %s', (secs, want) => {
    expect(durationText(secs)).toBe(want);
  });
});

describe('numbers and order of the fixed locale', () => {
  it.each([
    [0, '0'],
    [999, '999'],
    [1234, '1,234'],
    [1234567, '1,234,567'],
    [null, '0'],
  ])('%s → %s', (n, want) => {
    expect(withSeparators(n)).toBe(want);
  });

  it('puts years before "未知" in ascending order', () => {
    expect(['2024', '未知', '2003', '2019'].sort(compareText)).toEqual(['2003', '2019', '2024', '未知']);
  });

  it('orders Chinese names by their reading, as the fixed locale does', () => {
    expect(['照片', '阿里', '备份'].sort(compareText)).toEqual(['阿里', '备份', '照片']);
  });

  it('gives shares with one decimal', () => {
    expect(percent(1, 3)).toBe('33.3%');
    expect(percent(2, 2)).toBe('100.0%');
    expect(percent(0, 0)).toBe('0.0%');
  });
});
