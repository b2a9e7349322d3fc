// Catalogue paths come from Linux drives ("/"), from phones and from cloud drives, and older
// records may carry "\\": split at both.
export function splitPath(path) {
  return String(path ?? '')
    .split(/[/\\]+/)
    .filter((part) => part !== '');
}

export function fileNameOf(path) {
  const parts = splitPath(path);
  return parts.length ? parts[parts.length - 1] : '';
}

// The folder part of a path (everything before the file name), without a trailing separator.
export function folderOf(path) {
  const text = String(path ?? '');
  const cut = Math.max(text.lastIndexOf('/'), text.lastIndexOf('\\'));
  return cut > 0 ? text.slice(0, cut) : cut === 0 ? text[0] : '';
}
