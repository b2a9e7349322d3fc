import { useEffect, useState } from 'react';
import { invoke } from '../bridge/index.js';
import { waitForThumbnail } from '../bridge/thumbnails.js';
import { thumbnailCache } from './thumbnailCache.js';

// The thumbnail of a path: asks get_thumbnail and waits for "thumbnail:ready" (and, for grid
// cards, "thumbnail:unavailable"). With useCache, known thumbnails come from the page's cache
// and new ones go into it. Answers { src, unavailable }. Nothing starts while enabled is false.
export function useThumbnail(path, { useCache = false, enabled = true } = {}) {
  const cached = useCache && path ? thumbnailCache.get(path) : undefined;
  const [state, setState] = useState({ path, src: cached ?? null, unavailable: false });

  useEffect(() => {
    if (!path || !enabled) return undefined;
    const hit = useCache ? thumbnailCache.get(path) : undefined;
    if (hit) {
      setState({ path, src: hit, unavailable: false });
      return undefined;
    }
    setState({ path, src: null, unavailable: false });
    let live = true;
    const show = (base64) => {
      if (!base64) return;
      const url = useCache ? thumbnailCache.put(path, base64) : 'data:image/jpeg;base64,' + base64;
      if (live) setState({ path, src: url, unavailable: false });
    };
    const stop = waitForThumbnail(path, {
      ready: show,
      unavailable: () => live && setState((s) => ({ ...s, unavailable: true })),
    });
    invoke('get_thumbnail', { filePath: path }).then(show, () => {});
    return () => {
      live = false;
      stop();
    };
  }, [path, enabled, useCache]);

  return state.path === path ? state : { path, src: cached ?? null, unavailable: false };
}
