// Pure logic of the memories view: picture types and the window of slides kept as full pictures.

const PICTURE_TYPES = { png: 'image/png', gif: 'image/gif', bmp: 'image/bmp', webp: 'image/webp' };

// The picture type of a path by its extension, case-insensitive; anything else is JPEG.
export function pictureType(path) {
  const name = String(path ?? '').split(/[/\\]/).pop();
  const dot = name.lastIndexOf('.');
  const ext = dot >= 0 ? name.slice(dot + 1).toLowerCase() : '';
  return PICTURE_TYPES[ext] ?? 'image/jpeg';
}

export const pictureAddress = (path, base64) => 'data:' + pictureType(path) + ';base64,' + base64;

export const isVideo = (file) => file?.file_type === 'video';

// The slides at index − 1, index and index + 1, wrapping at both ends.
export function windowIndexes(index, count) {
  if (count <= 0) return [];
  const wrap = (i) => ((i % count) + count) % count;
  return [...new Set([wrap(index - 1), wrap(index), wrap(index + 1)])];
}

// The image paths of the window: the keys the picture cache may hold.
export const windowPaths = (files, index) =>
  new Set(
    windowIndexes(index, files.length)
      .map((i) => files[i])
      .filter((f) => f?.file_path && !isVideo(f))
      .map((f) => f.file_path),
  );
