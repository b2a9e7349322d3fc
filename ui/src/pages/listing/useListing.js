// The state of one file listing (a source's, a cloud drive's or a tag's): its type filter, year range
// and density and, for a source (`paged`), the shown page of its files with the page loads.
// A change of filter or range loads page 0 again after a short pause; only the latest load's answer
// is shown. `onLoaded` and `onFailed(err)` hear how the latest load ended; `onPaged` runs on a move
// to another page.
import { useCallback, useRef, useState } from 'react';
import { invoke } from '../../bridge/index.js';
import { DEFAULT_RANGE, PAGE_SIZE, filesOf, typeArg } from './listingFiles.js';
import { useFilterLoad } from './useFilterLoad.js';

export function useListing({ active, paged = false, source = '', pageSize = PAGE_SIZE, onLoaded, onFailed, onPaged }) {
  const [filter, setFilter] = useState('all');
  const [range, setRange] = useState(DEFAULT_RANGE);
  const [density, setDensity] = useState('medium');
  const [page, setPage] = useState(0);
  const [files, setFiles] = useState([]);
  const [hasMore, setHasMore] = useState(false);
  const [total, setTotal] = useState(0);

  // The latest values, for the debounced load and for answers that arrive later.
  const latest = useRef(null);
  latest.current = { filter, range, source, onLoaded, onFailed };
  const serial = useRef(0);
  const { cancel, schedule } = useFilterLoad(active);

  // One page of the source's files (`name` by default the shown source).
  const loadPage = useCallback(
    async (type, years, n, name = latest.current.source) => {
      const mine = ++serial.current;
      try {
        const answer = await invoke('get_files_by_source', {
          source: name,
          fileType: typeArg(type),
          yearFrom: years ? years[0] : null,
          yearTo: years ? years[1] : null,
          limit: pageSize + 1,
          offset: n * pageSize,
        });
        if (mine !== serial.current) return;
        const list = filesOf(answer);
        latest.current.onLoaded?.();
        setFiles(list.slice(0, pageSize));
        setHasMore(list.length > pageSize);
        setTotal(Number(answer?.total) || 0);
      } catch (err) {
        if (mine === serial.current) latest.current.onFailed?.(err);
      }
    },
    [pageSize],
  );

  // Page 0 of every file of the source.
  const firstPage = (name) => {
    setPage(0);
    return loadPage('all', null, 0, name);
  };
  // Back to every type, dropping a pending filter load.
  const resetFilter = () => {
    cancel();
    latest.current.filter = 'all';
    setFilter('all');
  };

  const scheduleLoad = () =>
    schedule(() => {
      const { filter: type, range: years } = latest.current;
      setPage(0);
      loadPage(type, years, 0);
    });
  const changeFilter = (type) => {
    latest.current.filter = type;
    setFilter(type);
    if (paged) scheduleLoad();
  };
  const changeRange = (years) => {
    latest.current.range = years;
    setRange(years);
    if (paged) scheduleLoad();
  };
  const goToPage = (k) => {
    if (k < 0 || (k > page && !hasMore)) return;
    setPage(k);
    loadPage(filter, range, k);
    onPaged?.();
  };
  // Drops the files `gone` picks from the shown page.
  const dropFiles = useCallback((gone) => setFiles((list) => list.filter((f) => !gone(f))), []);

  return {
    filter,
    range,
    density,
    page,
    files,
    hasMore,
    total,
    pageSize,
    setRange,
    setDensity,
    changeFilter,
    changeRange,
    goToPage,
    firstPage,
    resetFilter,
    dropFiles,
    cancelLoad: cancel,
  };
}
