// One dispatch of "thumbnail:ready" and "thumbnail:unavailable" for the whole page: a map from file
// path to the tiles waiting for it, so an event wakes only the tiles of its path instead of every
// tile on the page.
import { listen, onTransportReset } from './index.js';

const waiting = new Map(); // path → Set of { ready(base64), unavailable() }
let stops = null;

function dispatch(kind) {
  return (e) => {
    const path = e.payload?.file_path;
    const tiles = typeof path === 'string' ? waiting.get(path) : undefined;
    if (!tiles) return;
    for (const tile of [...tiles]) {
      try {
        if (kind === 'ready') tile.ready?.(e.payload.base64);
        else tile.unavailable?.();
      } catch (err) {
        console.error('thumbnail waiter failed', err);
      }
    }
  };
}

function ensureListening() {
  if (stops) return;
  stops = [listen('thumbnail:ready', dispatch('ready')), listen('thumbnail:unavailable', dispatch('unavailable'))];
}

onTransportReset(() => {
  stops = null;
});

// Waits for the thumbnail of one path; answers the function that stops waiting.
export function waitForThumbnail(path, handlers) {
  ensureListening();
  let tiles = waiting.get(path);
  if (!tiles) {
    tiles = new Set();
    waiting.set(path, tiles);
  }
  const entry = { ...handlers };
  tiles.add(entry);
  return () => {
    tiles.delete(entry);
    if (tiles.size === 0 && waiting.get(path) === tiles) waiting.delete(path);
  };
}

// Number of paths with waiting tiles (tests).
export const waitingPaths = () => waiting.size;
