import { describe, expect, it } from 'vitest';
import { pictureAddress, pictureType, windowIndexes, windowPaths } from './memoryLogic.js';

describe('memories view', () => {
  it.each([
    [4, 10, [3, 4, 5]],
    [5, 10, [4, 5, 6]],
    [0, 10, [9, 0, 1]],
    [9, 10, [8, 9, 0]],
    [0, 2, [1, 0]],
    [1, 2, [0, 1]],
    [0, 1, [0]],
    [0, 0, []],
  ])('window of slide %i of %i', (index, count, want) => {
    expect(windowIndexes(index, count)).toEqual(want);
  });

  it('keeps only images of the window', () => {
    const files = [
      { file_path: '/a.jpg', file_type: 'image' },
      { file_path: '/b.mp4', file_type: 'video' },
      { file_path: '/c.png', file_type: 'image' },
      { file_path: '/d.jpg', file_type: 'image' },
    ];
    expect([...windowPaths(files, 1)]).toEqual(['/a.jpg', '/c.png']);
  });

  it.each([
    ['/x/A.PNG', 'image/png'],
    ['C:\\p\\b.GiF', 'image/gif'],
    ['/c.bmp', 'image/bmp'],
    ['/d.webp', 'image/webp'],
    ['/e.jpeg', 'image/jpeg'],
    ['/f.heic', 'image/jpeg'],
    ['/png', 'image/jpeg'],
    ['/dir.png/g', 'image/jpeg'],
  ])('%s is %s', (path, type) => {
    expect(pictureType(path)).toBe(type);
    expect(pictureAddress(path, 'QUJD')).toBe(`data:${type};base64,QUJD`);
  });
});
