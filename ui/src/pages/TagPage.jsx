// Every file of one tag, as a timeline of months or as one grid, filtered in the page.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { useNavigate, useParams, useSearchParams } from 'react-router-dom';
import { invoke, listen } from '../bridge/index.js';
import { openFileMenu } from '../components/FileMenu.jsx';
import { useOpenFile } from '../components/openFile.js';
import { isDeletableSource, previewBrowsing } from '../components/shared.js';
import { usePageActive, usePageHeader } from '../frame/page.js';
import { sidebarStore, tagNotice } from '../frame/stores.js';
import { withFileIds, yearOf } from './fileGroups/format.js';
import { withSeparators } from './formats.js';
import { EmptyNotice } from './fileGroups/MonthGroups.jsx';
import ViewTabs, { TIMELINE_TAB } from './fileGroups/ViewTabs.jsx';
import FileListing from './listing/FileListing.jsx';
import { DEFAULT_RANGE } from './listing/listingFiles.js';
import { useListing } from './listing/useListing.js';

const sameId = (a, b) => a != null && b != null && String(a) === String(b);

// The lowest and highest year of the dated files, or null when none is dated.
function yearBounds(files) {
  let low = null;
  let high = null;
  for (const f of files) {
    const y = yearOf(f.modified_at);
    if (y == null) continue;
    if (low == null || y < low) low = y;
    if (high == null || y > high) high = y;
  }
  return low == null ? null : [low, high];
}

function passes(file, filter, [from, to]) {
  if (filter !== 'all' && file.file_type !== filter) return false;
  const y = yearOf(file.modified_at);
  return y == null || (y >= from && y <= to);
}

export default function TagPage() {
  const { tagId: tagParam = '' } = useParams();
  const [params] = useSearchParams();
  const tagId = Number(tagParam);
  const title = '🏷️ ' + (params.get('name') ?? '标签');
  const active = usePageActive();
  const navigate = useNavigate();
  const open = useOpenFile();

  const [files, setFiles] = useState([]);
  const [loading, setLoading] = useState(false);
  const [view, setView] = useState('timeline');
  const [bounds, setBounds] = useState(DEFAULT_RANGE);
  // The filter, range and density; the whole list is loaded and filtered in the page.
  const listing = useListing({ active });
  const { filter, range, setRange } = listing;
  const [sources, setSources] = useState(() => new Map());
  const loadedTag = useRef(null);
  const listSerial = useRef(0);

  const loadFiles = useCallback(async (id) => {
    const mine = ++listSerial.current;
    let list;
    try {
      list = await invoke('get_files_by_tag', { tagId: id });
    } catch {
      list = [];
    }
    if (mine === listSerial.current) setFiles(Array.isArray(list) ? list : []);
  }, []);

  useEffect(() => {
    if (!active || loadedTag.current === tagId) return;
    loadedTag.current = tagId;
    setLoading(true);
    invoke('detect_available_sources').then(
      (list) => setSources(new Map((Array.isArray(list) ? list : []).map((s) => [s.name, s]))),
      () => {},
    );
    loadFiles(tagId).finally(() => setLoading(false));
  }, [active, tagId, loadFiles]);

  // Events for the page's lifetime: data cleared reloads, deleted files leave, tag changes made
  // elsewhere add or remove files.
  const tagRef = useRef(tagId);
  tagRef.current = tagId;
  useEffect(() => {
    const stops = [
      listen('source:data-cleared', () => loadedTag.current != null && loadFiles(tagRef.current)),
      listen('file:deleted', (e) => setFiles((list) => list.filter((f) => f.id !== e.payload))),
      tagNotice.subscribe((fileId, changedTag, removed, _tagsNow, file) => {
        if (!sameId(changedTag, tagRef.current)) return;
        if (removed) setFiles((list) => list.filter((f) => !sameId(f.id, fileId)));
        else if (file)
          setFiles((list) =>
            list.some((f) => sameId(f.id, fileId) || f.file_path === file.file_path)
              ? list
              : [...list, { ...file, id: file.id ?? fileId }],
          );
      }),
    ];
    return () => stops.forEach((stop) => stop());
  }, [loadFiles]);

  // The filter bar's bounds and the chosen range follow the years of the list.
  useEffect(() => {
    const b = yearBounds(files);
    if (!b) return;
    setBounds(b);
    setRange(b);
  }, [files, setRange]);

  const allWithIds = useMemo(() => withFileIds(files), [files]);
  const shown = useMemo(() => allWithIds.filter((f) => passes(f, filter, range)), [allWithIds, filter, range]);

  const canDelete = useCallback(
    (file) => {
      const s = file.source ? sources.get(file.source) : null;
      return !s || isDeletableSource(s.source_type, s.is_connected);
    },
    [sources],
  );
  const onDeleted = useCallback((file, tagIds) => {
    setFiles((list) => list.filter((f) => f.file_path !== file.file_path));
    sidebarStore.adjustCounts(file.source ?? '', tagIds ?? [], -1);
  }, []);
  const onPhotoClick = (file) => {
    previewBrowsing.set(allWithIds);
    open(file);
  };
  const onRowOpen = (file) => {
    previewBrowsing.clear();
    open(file);
  };
  const onRowMenu = (e, file) => openFileMenu(e, file, { canDelete, onDeleted });

  usePageHeader({
    title,
    backTo: '返回首页',
    onBack: () => navigate('/'),
    rightInfo: files.length > 0 ? withSeparators(files.length) + ' 项' : '',
  });

  let body;
  if (loading && files.length === 0) body = <EmptyNotice sign="🔍" title="加载中..." />;
  else if (files.length === 0) body = <EmptyNotice sign="🏷️" title="暂无文件" detail="该标签下还没有标注任何文件" />;
  else
    body = (
      <>
        <ViewTabs tabs={[TIMELINE_TAB, ['grid', '🖼️ 网格']]} view={view} onView={setView} />
        <FileListing
          listing={listing}
          files={shown}
          bounds={bounds}
          actions={{ onPhotoClick, canDelete, onDeleted, onRowOpen, onRowMenu }}
          grid={view === 'grid'}
        />
      </>
    );

  return (
    <section className="page tag-page" data-tag={tagParam}>
      {body}
    </section>
  );
}
