// The folder view of a source, built from its file paths. Catalogue paths are native Linux paths
// ("/media/u/E/photos/a.jpg"), phone paths, or older records with a drive letter and "\"; every
// path is split at "/" and "\". The page does not know where a drive is mounted, so the deepest
// folder holding every file of the source stands for the drive's top: a file directly under the
// mount point keeps the mount point as the top.
import { compareText } from '../formats.js';
import { shownPath } from '../../components/paths.js';

const DRIVE_PREFIX = /^[A-Z]:(?=[/\\]|$)/;

function partsOf(path) {
  return shownPath(path)
    .replace(DRIVE_PREFIX, '')
    .split(/[/\\]+/)
    .filter((p) => p !== '');
}

const newFolder = () => ({ folders: new Map(), files: [] });

// Tree of nodes { folders: Map(name → node), files: [file] }. With `fromRoot` the tree starts at "/"
// (cloud drives, whose paths are the drive's own).
export function buildFolderTree(files, { fromRoot = false } = {}) {
  const split = files.map((f) => ({ file: f, parts: partsOf(f.file_path) }));
  // Leading folders that every file shares (a file's own name is never part of them).
  let common = null;
  for (const { parts } of split) {
    const dirs = parts.slice(0, -1);
    if (common === null) common = dirs;
    else {
      let n = 0;
      while (n < common.length && n < dirs.length && common[n] === dirs[n]) n++;
      common = common.slice(0, n);
    }
    if (common.length === 0) break;
  }
  const skip = fromRoot ? 0 : common?.length ?? 0;
  const root = newFolder();
  for (const { file, parts } of split) {
    let node = root;
    for (const name of parts.slice(skip, -1)) {
      let next = node.folders.get(name);
      if (!next) {
        next = newFolder();
        node.folders.set(name, next);
      }
      node = next;
    }
    node.files.push(file);
  }
  return root;
}

// The node at a folder path (a list of names), or null when it is not there.
export function folderAt(tree, folderPath) {
  let node = tree;
  for (const name of folderPath) {
    node = node?.folders.get(name);
    if (!node) return null;
  }
  return node;
}

// Entries of one folder: sub-folders first (with the number of files directly inside each), then
// files, each group sorted by name.
export function folderEntries(tree, folderPath) {
  const node = folderAt(tree, folderPath);
  if (!node) return { folders: [], files: [] };
  const folders = [...node.folders]
    .map(([name, child]) => ({ name, count: child.files.length }))
    .sort((a, b) => compareText(a.name, b.name));
  const files = [...node.files].sort((a, b) => compareText(String(a.file_name ?? ''), String(b.file_name ?? '')));
  return { folders, files };
}
