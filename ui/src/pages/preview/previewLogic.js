// Pure pieces of the preview: picture types, sizes, stepping through the browsing list.

const TYPES = { png: 'image/png', gif: 'image/gif', bmp: 'image/bmp', webp: 'image/webp' };

// The picture type from the path's extension; anything unknown counts as JPEG.
export function pictureType(path) {
  const text = String(path ?? '');
  const dot = text.lastIndexOf('.');
  const ext = dot >= 0 && !/[/\\]/.test(text.slice(dot)) ? text.slice(dot + 1).toLowerCase() : '';
  return TYPES[ext] ?? 'image/jpeg';
}

// KB without decimals below 1 MiB, then MB and GB with one decimal.
export function previewSize(bytes) {
  const n = Number(bytes) || 0;
  if (n < 1024 * 1024) return (n / 1024).toFixed(0) + ' KB';
  if (n < 1024 * 1024 * 1024) return (n / (1024 * 1024)).toFixed(1) + ' MB';
  return (n / (1024 * 1024 * 1024)).toFixed(1) + ' GB';
}

export const typeText = (type) => (type === 'image' ? '图片' : type === 'video' ? '视频' : type ?? '');

export const positionIn = (list, path) => (list ? list.files.findIndex((f) => f.file_path === path) : -1);

// The file a step of d lands on, or null.
export function stepTarget(list, path, d) {
  if (!list) return null;
  return list.files[positionIn(list, path) + d] ?? null;
}

// After deleting path: the next file of the list, else the one before, else null; and the list
// without the deleted file.
export function afterDelete(list, path) {
  if (!list) return { next: null, rest: null };
  const at = positionIn(list, path);
  const next = list.files[at + 1] ?? (at > 0 ? list.files[at - 1] : null);
  return { next, rest: list.files.filter((f) => f.file_path !== path) };
}
