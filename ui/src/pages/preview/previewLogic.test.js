import { describe, expect, it } from 'vitest';
import { afterDelete, pictureType, previewSize, stepTarget } from './previewLogic.js';

const list = (...paths) => ({ files: paths.map((file_path) => ({ file_path })) });

describe('preview', () => {
  it.each([
    ['/a/b.PNG', 'image/png'],
    ['/a/b.gif', 'image/gif'],
    ['/a/b.bmp', 'image/bmp'],
    ['/a/b.webp', 'image/webp'],
    ['/a/b.heic', 'image/jpeg'],
    ['/a.d/noext', 'image/jpeg'],
  ])('%s is %s', (path, type) => expect(pictureType(path)).toBe(type));

  it.each([
    [1023, '1 KB'],
    [1024 * 1024, '1.0 MB'],
    [3.5 * 1024 * 1024 * 1024, '3.5 GB'],
  ])('%d bytes read %s', (n, text) => expect(previewSize(n)).toBe(text));

  it('steps within the list; from an absent path +1 goes to the first file', () => {
    const l = list('/1', '/2', '/3');
    expect(stepTarget(l, '/2', 1).file_path).toBe('/3');
    expect(stepTarget(l, '/1', -1)).toBeNull();
    expect(stepTarget(l, '/x', 1).file_path).toBe('/1');
    expect(stepTarget(null, '/1', 1)).toBeNull();
  });

  it.each([
    ['the middle file goes to the next', ['/1', '/2', '/3'], '/2', '/3'],
    ['the last file goes to the one before', ['/1', '/2', '/3'], '/3', '/2'],
    ['the only file has none', ['/1'], '/1', null],
  ])('deleting %s', (_, paths, path, next) => {
    const { next: n, rest } = afterDelete(list(...paths), path);
    expect(n?.file_path ?? null).toBe(next);
    expect(rest.map((f) => f.file_path)).toEqual(paths.filter((p) => p !== path));
  });
});
