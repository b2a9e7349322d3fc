// A cloud drive's row is catalogued under its provider's key behind a mark of the drive, one
// private-use character (U+E001 Baidu Pan, U+E002 Aliyun Drive, U+E003 Weiyun), so that it never
// shares a path with a file on a drive or phone. A path is shown without its mark.
const CLOUD_KEY_MARK = /^[\uE001-\uE003]/;
export const shownPath = (path) => String(path ?? '').replace(CLOUD_KEY_MARK, '');

// Catalogue paths come from Linux drives ("/"), from phones and from cloud drives, and older
// records may carry "\\": split at both.
export function splitPath(path) {
  return shownPath(path)
    .split(/[/\\]+/)
    .filter((part) => part !== '');
}

export function fileNameOf(path) {
  const parts = splitPath(path);
  return parts.length ? parts[parts.length - 1] : '';
}

// The folder part of a path (everything before the file name), without a trailing separator.
export function folderOf(path) {
  const text = shownPath(path);
  const cut = Math.max(text.lastIndexOf('/'), text.lastIndexOf('\\'));
  return cut > 0 ? text.slice(0, cut) : cut === 0 ? text[0] : '';
}
