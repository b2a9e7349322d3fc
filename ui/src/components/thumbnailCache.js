// Thumbnails already shown, as data addresses, by file path. Lives as long as the page.
const cache = new Map();

export const thumbnailCache = {
  get: (path) => cache.get(path),
  has: (path) => cache.has(path),
  put(path, base64) {
    const url = 'data:image/jpeg;base64,' + base64;
    cache.set(path, url);
    return url;
  },
};
