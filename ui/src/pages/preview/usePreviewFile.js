// Everything the preview loads for one path: detail, tags, whether it may be deleted, the pictures
// of the same day, and the picture itself (thumbnail first, the whole file when it comes). Each
// new visit or path supersedes every pending answer of the one before.
import { useEffect, useRef, useState } from 'react';
import { invoke } from '../../bridge/index.js';
import { waitForThumbnail } from '../../bridge/thumbnails.js';
import { isDeletableSource } from '../../components/shared.js';
import { pictureType } from './previewLogic.js';

const asList = (v) => (Array.isArray(v) ? v : []);
const EMPTY = { detail: null, fileTags: [], allTags: [], deletable: false, sameDay: [], thumb: null, full: null };

export function usePreviewFile(path, visit, { enabled, onNotPicture, onDetail }) {
  const [state, setState] = useState(EMPTY);
  const serial = useRef(0);
  const hooks = useRef({ onNotPicture, onDetail });
  hooks.current = { onNotPicture, onDetail };

  useEffect(() => {
    if (!enabled || !path) return undefined;
    const mine = ++serial.current;
    const live = () => mine === serial.current;
    const patch = (p) => live() && setState((s) => ({ ...s, ...p }));
    let fullShown = false;
    let stopWaiting = () => {};
    setState(EMPTY);

    const showThumb = (base64) => {
      if (!base64 || fullShown) return;
      patch({ thumb: 'data:image/jpeg;base64,' + base64 });
    };

    (async () => {
      let detail = null;
      try {
        detail = await invoke('get_file_detail', { filePath: path });
      } catch {
        detail = null;
      }
      if (!live()) return;
      if (detail && detail.file_type !== 'image') {
        invoke('open_in_system_player', { filePath: detail.file_path }).catch(() => {});
        hooks.current.onNotPicture();
        return;
      }
      patch({ detail: detail ?? null });
      if (detail?.file_id != null) {
        hooks.current.onDetail?.(detail);
        Promise.all([
          invoke('get_file_tags', { fileId: detail.file_id }).catch(() => []),
          invoke('get_tags').catch(() => []),
        ]).then(([fileTags, allTags]) => patch({ fileTags: asList(fileTags), allTags: asList(allTags) }));
        invoke('detect_available_sources').then(
          (sources) => {
            const found = asList(sources).find((s) => s.name === detail.source);
            patch({ deletable: found ? isDeletableSource(found.source_type, found.is_connected) : true });
          },
          () => patch({ deletable: true }),
        );
      }
      invoke('get_adjacent_files', { filePath: path, count: 20 }).then(
        (list) => patch({ sameDay: asList(list) }),
        () => patch({ sameDay: [] }),
      );
      stopWaiting = waitForThumbnail(path, { ready: showThumb });
      invoke('get_thumbnail', { filePath: path }).then(
        (b64) =>
          live() &&
          !fullShown &&
          b64 &&
          setState((s) => (s.thumb ? s : { ...s, thumb: 'data:image/jpeg;base64,' + b64 })),
        () => {},
      );
      invoke('get_image_base64', { filePath: path }).then(
        (b64) => {
          if (!live() || !b64) return;
          fullShown = true;
          patch({ full: 'data:' + pictureType(path) + ';base64,' + b64 });
        },
        () => {},
      );
    })();

    // The serial is a counter, not an element: the cleanup moves it on so that late answers are dropped.
    const visits = serial;
    return () => {
      visits.current++;
      stopWaiting();
    };
  }, [path, visit, enabled]);

  return [state, setState];
}
