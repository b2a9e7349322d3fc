import { describe, expect, it } from 'vitest';
import { lastPage, pageOf, previewList, typeInfo, yearGroups } from './timelineLogic.js';

describe('timeline', () => {
  it('groups by year, "未知" first, then the years from the latest down', () => {
    const files = [
      { id: 1, modified_at: '2019-03-01' },
      { id: 2, modified_at: null },
      { id: 3, modified_at: '2024-01-01' },
      { id: 4, modified_at: '2019-01-01' },
    ];
    expect(yearGroups(files).map((g) => [g.year, g.files.map((f) => f.id)])).toEqual([
      ['未知', [2]],
      ['2024', [3]],
      ['2019', [1, 4]],
    ]);
  });

  it.each([
    [0, -1],
    [1, 0],
    [150, 0],
    [151, 1],
    [300, 1],
    [301, 2],
  ])('total %i → last page %i', (total, last) => {
    expect(lastPage(total)).toBe(last);
  });

  it('keeps 150 files and knows of a next page from the 151st', () => {
    const files = (n) => Array.from({ length: n }, (_, i) => ({ id: i }));
    expect(pageOf({ files: files(151), total: 151 })).toMatchObject({ hasMore: true, total: 151 });
    expect(pageOf({ files: files(151), total: 151 }).files).toHaveLength(150);
    expect(pageOf({ files: files(150), total: 150 })).toMatchObject({ hasMore: false });
    expect(pageOf(null)).toEqual({ files: [], hasMore: false, total: 0 });
  });

  it('lets the preview step through pictures only', () => {
    const files = [
      { id: 1, file_type: 'image' },
      { id: 2, file_type: 'video' },
      { id: 3, file_type: 'document' },
      { id: 4, file_type: 'image' },
    ];
    expect(previewList(files).map((f) => f.id)).toEqual([1, 4]);
  });

  it('shows an unknown type as all', () => {
    expect(typeInfo('software')).toEqual({ sign: '🗂️', label: '全部', unit: '项' });
    expect(typeInfo('audio').unit).toBe('条');
  });
});
