import { describe, expect, it } from 'vitest';
import { detailLine, headerInfo, pathLine, rightColumn, searchArgs, typeSign } from './searchLogic.js';

describe('search rows', () => {
  it.each([
    [{ modified_at: '2024-05-01 10:00', file_size: 1536, similarity: null }, '2024-05-01 10:00 · 1.5 KB', '1.5 KB'],
    [{ modified_at: null, file_size: 100, similarity: null }, '100 B', '100 B'],
    [{ modified_at: '2020-01-02', file_size: 1048576, similarity: 0.876 }, '2020-01-02 · 1.0 MB · 匹配度 88%', '88%'],
    [{ file_size: 0, similarity: 0 }, '0 B · 匹配度 0%', '0%'],
  ])('%j', (item, detail, right) => {
    expect(detailLine(item)).toBe(detail);
    expect(rightColumn(item)).toBe(right);
  });

  it('shows the source before the path when there is one', () => {
    expect(pathLine({ source: 'C盘', file_path: '/a/b.jpg' })).toBe('C盘 · /a/b.jpg');
    expect(pathLine({ source: '', file_path: '/a/b.jpg' })).toBe('/a/b.jpg');
  });

  it.each([
    ['image', '🖼️'],
    ['software', '📦'],
    ['other', '📋'],
    ['weird', '📄'],
  ])('sign of %s', (type, sign) => expect(typeSign(type)).toBe(sign));
});

describe('search calls and header', () => {
  it('sends null for every type', () => {
    expect(searchArgs('cat', 'all', true)).toEqual({ query: 'cat', fileType: null, limit: 500, aiMode: true });
    expect(searchArgs('cat', 'video', false)).toEqual({ query: 'cat', fileType: 'video', limit: 500, aiMode: false });
  });
  it('counts AI finds only when there are some', () => {
    expect(headerInfo('cat', { all: 12 }, 0)).toBe('找到 12 个结果');
    expect(headerInfo('cat', { all: 12 }, 3)).toBe('找到 12 个结果（含 3 个 AI 发现）');
    expect(headerInfo('', { all: 12 }, 3)).toBeNull();
  });
});
