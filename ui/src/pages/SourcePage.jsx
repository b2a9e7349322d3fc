// One source (a fixed drive, a removable drive or a phone): per-type counts, a timeline of pages of
// 100 files with the filter bar, a folder view, and the offer to scan a fixed drive never scanned.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { useNavigate, useParams, useSearchParams } from 'react-router-dom';
import { invoke, listen } from '../bridge/index.js';
import { openFileMenu } from '../components/FileMenu.jsx';
import { useOpenFile } from '../components/openFile.js';
import { useScrollAnchor } from '../components/scrollAnchor.js';
import { isDeletableSource, previewBrowsing } from '../components/shared.js';
import { usePageActive, usePageHeader } from '../frame/page.js';
import { sidebarStore } from '../frame/stores.js';
import { withFileIds } from './fileGroups/format.js';
import { withSeparators } from './formats.js';
import { EmptyNotice } from './fileGroups/MonthGroups.jsx';
import ViewTabs, { FOLDER_TAB, TIMELINE_TAB } from './fileGroups/ViewTabs.jsx';
import FileListing from './listing/FileListing.jsx';
import { filesOf, rangeOf } from './listing/listingFiles.js';
import { useListing } from './listing/useListing.js';
import FolderView from './source/FolderView.jsx';
import ScanOffer from './source/ScanOffer.jsx';
import SourceCounts from './source/SourceCounts.jsx';
import './source/source.css';

export default function SourcePage() {
  const { sourceId = '' } = useParams();
  const [params] = useSearchParams();
  const sourceName = params.get('name') || sourceId || 'Unknown';
  const offline = params.get('offline') === '1';
  const isPhone = sourceId.startsWith('phone-');
  const active = usePageActive();
  const navigate = useNavigate();
  const open = useOpenFile();
  const anchor = useScrollAnchor();

  const [sourceType, setSourceType] = useState('local');
  const [connected, setConnected] = useState(true);
  const [stats, setStats] = useState(null);
  const [allFiles, setAllFiles] = useState([]);
  const [view, setView] = useState('timeline');
  const [folderPath, setFolderPath] = useState([]);
  const [loading, setLoading] = useState(false);
  const [loadedFor, setLoadedFor] = useState(null);
  const [scanOffer, setScanOffer] = useState('closed');
  const [found, setFound] = useState(0);

  // The timeline's filter, range and page; a failed page load leaves the shown page.
  const listing = useListing({ active, paged: true, source: sourceName, onPaged: anchor.scrollToTop });
  const { dropFiles, firstPage, resetFilter, setRange } = listing;
  // The name being loaded.
  const loadingFor = useRef(null);

  const loadAllFiles = async (name) => {
    try {
      const answer = await invoke('get_files_by_source', {
        source: name,
        fileType: null,
        yearFrom: null,
        yearTo: null,
      });
      setAllFiles(filesOf(answer));
    } catch {
      // the lists stay as they were
    }
  };

  const takeStats = (s) => {
    setStats(s);
    setRange(rangeOf(s));
  };

  const load = async (name) => {
    loadingFor.current = name;
    resetFilter();
    setLoading(true);
    setFolderPath([]);
    setView('timeline');
    const files = loadAllFiles(name);
    const page = firstPage(name);
    const known = Promise.all([invoke('get_source_stats', { source: name }), invoke('detect_available_sources')]).then(
      ([s, sources]) => {
        const mine = (Array.isArray(sources) ? sources : []).find((x) => x.id === sourceId || x.id === name);
        if (mine?.source_type) {
          setSourceType(mine.source_type);
          setConnected(Boolean(mine.is_connected));
        }
        takeStats(s);
        setLoadedFor(name);
        if (mine?.source_type === 'local' && Number(s?.total) === 0) setScanOffer('offered');
      },
      () => {},
    );
    await Promise.allSettled([files, page, known]);
    if (loadingFor.current === name) loadingFor.current = null;
    setLoading(false);
  };

  // Loads a source when the page shows it and has not loaded it yet (`load` is read at that moment).
  useEffect(() => {
    if (!active || loadedFor === sourceName || loadingFor.current === sourceName) return;
    load(sourceName);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [active, sourceName, loadedFor]);

  // A deleted file leaves both lists (the watcher's path payloads match no id).
  useEffect(
    () =>
      listen('file:deleted', (e) => {
        const id = e.payload;
        setAllFiles((list) => list.filter((f) => f.id !== id));
        dropFiles((f) => f.id === id);
      }),
    [dropFiles],
  );

  const canDelete = useCallback(
    () => !offline && isDeletableSource(sourceType, connected),
    [offline, sourceType, connected],
  );
  const onDeleted = useCallback(
    (file, tagIds) => {
      sidebarStore.adjustCounts(sourceName, tagIds ?? [], -1);
      setAllFiles((list) => list.filter((f) => f.file_path !== file.file_path));
      dropFiles((f) => f.file_path === file.file_path);
    },
    [sourceName, dropFiles],
  );

  const shownPage = useMemo(() => withFileIds(listing.files), [listing.files]);
  const onPhotoClick = (file) => {
    if (offline) return;
    previewBrowsing.set(shownPage);
    open(file);
  };
  const onRowOpen = (file) => {
    if (offline) return;
    previewBrowsing.clear();
    open(file);
  };
  const onRowMenu = (e, file) => openFileMenu(e, file, { canDelete, onDeleted });

  const startScan = async () => {
    const name = sourceName;
    setScanOffer('scanning');
    setFound(0);
    const stop = listen('scan:progress', (e) => setFound(Number(e.payload?.files_found) || 0));
    try {
      await invoke('scan_source', { sourceType: 'local', sourceName: name });
      takeStats(await invoke('get_source_stats', { source: name }));
      sidebarStore.refresh();
      await Promise.all([loadAllFiles(name), firstPage(name)]);
    } catch {
      // a failed scan just closes the dialog
    } finally {
      stop();
      setScanOffer('closed');
    }
  };

  usePageHeader({
    title: '浏览 · ' + sourceName,
    backTo: '返回首页',
    onBack: () => navigate('/'),
    rightInfo: stats ? withSeparators(stats.total) + ' 项' : null,
  });

  const [minYear, maxYear] = rangeOf(stats);

  return (
    <section className="page source-page" data-source={sourceName}>
      <div ref={anchor.ref} />
      {offline && (
        <div className="offline-band">
          <span>⚠️</span> 此来源当前离线，仅显示缓存数据。文件名、格式、路径可正常查看，但无法打开或预览文件。
        </div>
      )}
      <SourceCounts stats={stats} />
      <ViewTabs tabs={[TIMELINE_TAB, FOLDER_TAB]} view={view} onView={setView} />
      {loading ? (
        <EmptyNotice sign="🔍" title="加载中..." />
      ) : view === 'timeline' ? (
        allFiles.length === 0 ? (
          <EmptyNotice sign="📂" title="暂无数据" detail="请先在首页扫描磁盘建立索引" />
        ) : (
          <FileListing
            listing={listing}
            files={shownPage}
            bounds={[minYear, maxYear]}
            actions={{ onPhotoClick, canDelete, onDeleted, onRowOpen, onRowMenu }}
            lazyLoad={isPhone}
            dimmed={offline}
            paged
          />
        )
      ) : (
        <FolderView
          sourceName={sourceName}
          files={allFiles}
          folderPath={folderPath}
          onFolder={setFolderPath}
          dimmed={offline}
          onRowOpen={onRowOpen}
          onRowMenu={onRowMenu}
        />
      )}
      {scanOffer !== 'closed' && (
        <ScanOffer
          sourceName={sourceName}
          scanning={scanOffer === 'scanning'}
          found={found}
          onDecline={() => setScanOffer('closed')}
          onStart={startScan}
        />
      )}
    </section>
  );
}
