import { describe, expect, it } from 'vitest';
import {
  barWidth,
  countWithUnit,
  kindOfLabel,
  ringSegments,
  sourceColour,
  sourceIcon,
  trendColumns,
  typeName,
} from './reportLogic.js';

describe('type rows', () => {
  it.each([
    ['🖼️ 照片', 'image', '照片', '1,234 张'],
    ['🎬 视频', 'video', '视频', '1,234 段'],
    ['📄 文档', 'document', '文档', '1,234 份'],
    ['📦 其他', 'other', '其他', '1,234 件'],
    ['🖼 照片', 'image', '照片', '1,234 张'],
    ['音频📄🎬', 'other', '音频', '1,234 件'],
  ])('%s is %s, named %s', (label, kind, name, count) => {
    expect(kindOfLabel(label)).toBe(kind);
    expect(typeName(label)).toBe(name);
    expect(countWithUnit(1234, kind)).toBe(count);
  });

  it('keeps a bar of no share 2 % wide', () => {
    expect(barWidth(0)).toBe('2%');
    expect(barWidth(37.5)).toBe('37.5%');
  });

  it('gives sources their icon and colour by position, colours repeating after six', () => {
    expect([0, 1, 2, 3, 4, 9].map(sourceIcon)).toEqual(['💻', '💻', '📱', '📱', '☁️', '☁️']);
    expect(sourceColour(6)).toBe(sourceColour(0));
  });
});

describe('yearly columns', () => {
  it('draws a single year 140 pixels high, stacked from its non-zero segments', () => {
    const [c] = trendColumns([{ year: 2024, photos: 3, videos: 0, documents: 1 }]);
    expect(c.height).toBe(140);
    expect(c.segments.map((s) => [s.key, s.height])).toEqual([
      ['photos', 105],
      ['documents', 35],
    ]);
    expect(c.tooltip).toBe('2024年：照片3 视频0 文档1');
  });

  it('scales to the largest year and never goes below 2 pixels', () => {
    const cols = trendColumns([
      { year: 2020, photos: 1, videos: 0, documents: 0 },
      { year: 2021, photos: 1000, videos: 0, documents: 0 },
      { year: 2022, photos: 0, videos: 0, documents: 0 },
    ]);
    expect(cols.map((c) => c.height)).toEqual([2, 140, 2]);
    expect(cols[2].segments).toEqual([]);
  });
});

describe('share rings', () => {
  it('turns shares into fractions of the ring in order, leaving out empty parts', () => {
    const segs = ringSegments([
      { key: 'a', share: 30 },
      { key: 'b', share: 0 },
      { key: 'c', share: 10 },
    ]);
    expect(segs.map((s) => [s.key, s.fraction, s.before])).toEqual([
      ['a', 0.75, 0],
      ['c', 0.25, 0.75],
    ]);
    expect(ringSegments([{ key: 'a', share: 0 }])).toEqual([]);
    // Percentages that do not fill the whole leave the rest of the ring empty.
    expect(
      ringSegments(
        [
          { key: 'a', share: 25 },
          { key: 'b', share: 50 },
        ],
        100,
      ).map((s) => [s.fraction, s.before]),
    ).toEqual([
      [0.25, 0],
      [0.5, 0.25],
    ]);
  });
});
