import { describe, expect, it } from 'vitest';
import { buildFolderTree, folderEntries } from './folderTree.js';

const file = (file_path) => ({ file_path, file_name: file_path.split(/[/\\]/).pop() });
const names = (entries) => ({
  folders: entries.folders.map((f) => `${f.name}:${f.count}`),
  files: entries.files.map((f) => f.file_name),
});

describe('folder tree', () => {
  it.each([
    [
      'Linux paths under a mount point',
      ['/media/u/E/photos/b.jpg', '/media/u/E/photos/a.jpg', '/media/u/E/top.txt', '/media/u/E/docs/x/y.pdf'],
    ],
    [
      'paths with a drive letter and backslashes',
      ['E:\\photos\\b.jpg', 'E:\\photos\\a.jpg', 'E:\\top.txt', 'E:\\docs\\x\\y.pdf'],
    ],
    [
      'mixed separators',
      ['/media/u/E/photos\\b.jpg', '/media/u/E\\photos/a.jpg', '/media/u/E/top.txt', '/media/u/E/docs\\x/y.pdf'],
    ],
  ])('%s', (_, paths) => {
    const tree = buildFolderTree(paths.map(file));
    // A file directly under the drive's top is listed at the top folder.
    expect(names(folderEntries(tree, []))).toEqual({ folders: ['docs:0', 'photos:2'], files: ['top.txt'] });
    expect(names(folderEntries(tree, ['photos']))).toEqual({ folders: [], files: ['a.jpg', 'b.jpg'] });
    expect(names(folderEntries(tree, ['docs']))).toEqual({ folders: ['x:1'], files: [] });
    expect(names(folderEntries(tree, ['docs', 'x']))).toEqual({ folders: [], files: ['y.pdf'] });
    expect(names(folderEntries(tree, ['nowhere']))).toEqual({ folders: [], files: [] });
  });

  it('drive C keeps its first-level folders', () => {
    const tree = buildFolderTree(['/home/me/a.jpg', '/opt/b.jpg'].map(file));
    expect(names(folderEntries(tree, []))).toEqual({ folders: ['home:0', 'opt:1'], files: [] });
  });

  it('files sharing one folder show that folder content at the top; an empty source is empty', () => {
    expect(names(folderEntries(buildFolderTree(['/m/E/a.jpg', '/m/E/b.jpg'].map(file)), []))).toEqual({
      folders: [],
      files: ['a.jpg', 'b.jpg'],
    });
    expect(names(folderEntries(buildFolderTree([]), []))).toEqual({ folders: [], files: [] });
  });
});
