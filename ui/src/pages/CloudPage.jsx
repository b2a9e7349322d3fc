// One cloud drive: connecting it (Baidu Pan by a pasted cookie, Aliyun Drive by a refresh token;
// Weiyun is not available yet), its index run, and its catalogued files by month in pages of 150 or
// as folders. Cloud files are never deleted from here.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { useNavigate, useParams } from 'react-router-dom';
import { invoke, listen } from '../bridge/index.js';
import FilterBar from '../components/FilterBar.jsx';
import { openFileMenu } from '../components/FileMenu.jsx';
import { useOpenFile } from '../components/openFile.js';
import { useScrollAnchor } from '../components/scrollAnchor.js';
import { previewBrowsing } from '../components/shared.js';
import { usePageActive, usePageHeader } from '../frame/page.js';
import { sidebarStore } from '../frame/stores.js';
import { IndexingDialog, PromptDialog } from './cloud/CloudDialogs.jsx';
import ConnectPanel from './cloud/ConnectPanel.jsx';
import { PROVIDERS, displayName, doneMessage, isConnected, normaliseCookie } from './cloud/cloudLogic.js';
import { withFileIds } from './fileGroups/format.js';
import MonthGroups, { EmptyNotice } from './fileGroups/MonthGroups.jsx';
import ViewTabs, { FOLDER_TAB, TIMELINE_TAB } from './fileGroups/ViewTabs.jsx';
import { withSeparators } from './formats.js';
import FolderView from './source/FolderView.jsx';
import PagingBar from './source/PagingBar.jsx';
import SourceCounts from './source/SourceCounts.jsx';
import { DEFAULT_RANGE, filesOf, rangeOf, typeArg } from './source/sourceFiles.js';
import { useFilterLoad } from './source/useFilterLoad.js';
import './source/source.css';
import './cloud/cloud.css';

const CLOUD_PAGE_SIZE = 150;
const noDelete = () => false;

export default function CloudPage() {
  const { providerId = '' } = useParams();
  const provider = PROVIDERS[providerId] ?? null;
  const name = displayName(providerId);
  const active = usePageActive();
  const navigate = useNavigate();
  const open = useOpenFile();
  const anchor = useScrollAnchor();

  // Baidu and Weiyun: null or { origin, cookie }; Aliyun: true or false.
  const [connection, setConnection] = useState(null);
  const [allFiles, setAllFiles] = useState([]);
  const [pageFiles, setPageFiles] = useState([]);
  const [hasMore, setHasMore] = useState(false);
  const [total, setTotal] = useState(0);
  const [page, setPage] = useState(0);
  const [filter, setFilter] = useState('all');
  const [range, setRange] = useState(DEFAULT_RANGE);
  const [density, setDensity] = useState('medium');
  const [view, setView] = useState('timeline');
  const [folderPath, setFolderPath] = useState([]);
  const [stats, setStats] = useState(null);
  const [loading, setLoading] = useState(true);
  const [banner, setBanner] = useState('');
  const [resultMsg, setResultMsg] = useState('');
  const [input, setInput] = useState('');
  const [inputMsg, setInputMsg] = useState('');
  const [indexing, setIndexing] = useState(false);
  const [progress, setProgress] = useState(null);
  const [overlayLeft, setOverlayLeft] = useState(false);
  const [prompt, setPrompt] = useState(null);

  const shown = useRef(false);
  const indexingNow = useRef(false);
  const pageSerial = useRef(0);
  const current = useRef({ filter, range });
  current.current = { filter, range };

  const { cancel: cancelFilterLoad, schedule: scheduleLoad } = useFilterLoad(active);

  // One timeline page; only the latest load's answer is shown. A failure shows the banner.
  const loadPage = useCallback(
    async (type, years, n) => {
      const mine = ++pageSerial.current;
      try {
        const answer = await invoke('get_files_by_source', {
          source: name,
          fileType: typeArg(type),
          yearFrom: years ? years[0] : null,
          yearTo: years ? years[1] : null,
          limit: CLOUD_PAGE_SIZE + 1,
          offset: n * CLOUD_PAGE_SIZE,
        });
        if (mine !== pageSerial.current) return;
        const files = filesOf(answer);
        setBanner('');
        setPageFiles(files.slice(0, CLOUD_PAGE_SIZE));
        setHasMore(files.length > CLOUD_PAGE_SIZE);
        setTotal(Number(answer?.total) || 0);
      } catch (err) {
        if (mine === pageSerial.current) setBanner('获取文件列表失败: ' + String(err));
      }
    },
    [name],
  );

  const loadAllFiles = () =>
    invoke('get_files_by_source', { source: name, fileType: null, yearFrom: null, yearTo: null }).then(
      (answer) => setAllFiles(filesOf(answer)),
      () => {},
    );

  const loadStats = () =>
    invoke('get_source_stats', { source: name }).then(
      (s) => {
        setStats(s);
        setRange(rangeOf(s));
      },
      () => {},
    );

  const readConnection = async () => {
    if (!provider) return;
    try {
      const stored = await invoke(provider.read);
      if (providerId === 'ali') setConnection(Boolean(stored));
      else setConnection(stored ? { origin: '已保存', cookie: stored } : null);
    } catch {
      // not connected as far as the page knows
    }
  };

  // First display: done once, when the page first becomes visible.
  useEffect(() => {
    if (!active || shown.current) return;
    shown.current = true;
    setBanner('');
    setAllFiles([]);
    setPageFiles([]);
    setFilter('all');
    setView('timeline');
    setStats(null);
    setConnection(providerId === 'ali' ? false : null);
    setLoading(true);
    readConnection();
    loadAllFiles();
    loadPage('all', null, 0);
    loadStats().finally(() => setLoading(false));
  }, [active]);

  useEffect(() => listen('cloud-index:progress', (e) => setProgress(e.payload ?? null)), []);

  // The end of this drive's run: the command only starts it; "cloud-index:done" says how it ended.
  const runEnded = () => {
    let stop = () => {};
    const ended = new Promise((resolve) => {
      stop = listen('cloud-index:done', (e) => {
        const done = e.payload ?? {};
        if (done.source && done.source !== name) return;
        stop();
        resolve(done);
      });
    });
    return { ended, stop: () => stop() };
  };

  const scheduleFilterLoad = () =>
    scheduleLoad(() => {
      setPage(0);
      loadPage(current.current.filter, current.current.range, 0);
    });
  const changeFilter = (type) => {
    current.current.filter = type;
    setFilter(type);
    scheduleFilterLoad();
  };
  const changeRange = (years) => {
    current.current.range = years;
    setRange(years);
    scheduleFilterLoad();
  };
  const goToPage = (k) => {
    if (k < 0 || (k > page && !hasMore)) return;
    setPage(k);
    loadPage(filter, range, k);
    anchor.scrollToTop();
  };

  // Baidu: the quota call checks the cookie; the drive counts as connected only once it is stored.
  const verifyBaidu = async () => {
    const cookie = normaliseCookie(input);
    setInputMsg('正在验证...');
    try {
      await invoke('get_baidu_quota', { cookie });
      await invoke('save_baidu_cookie', { cookie });
    } catch (err) {
      setInputMsg('验证失败: ' + String(err));
      return;
    }
    setInputMsg('验证通过！');
    setConnection({ origin: '手动输入', cookie });
    setResultMsg('Cookie 验证通过！');
    sidebarStore.refresh();
  };

  const verifyAli = async () => {
    const token = input.trim();
    if (!token) return;
    setInputMsg('正在验证...');
    try {
      await invoke('verify_ali_token', { token });
      await invoke('save_ali_token', { token });
    } catch (err) {
      setInputMsg('验证失败: ' + String(err));
      return;
    }
    setConnection(true);
    setInputMsg('验证通过！');
    setResultMsg('阿里云盘 token 验证通过！');
    sidebarStore.refresh();
  };

  // The index run: the stored credential, its check, then the run, which goes on in the background
  // until "cloud-index:done".
  const runIndex = async () => {
    if (!provider || indexingNow.current) return;
    indexingNow.current = true;
    setIndexing(true);
    setOverlayLeft(false);
    setProgress(null);
    try {
      let credential;
      try {
        credential = await invoke(provider.read);
      } catch (err) {
        setResultMsg('索引失败: ' + String(err));
        return;
      }
      if (!credential) {
        setPrompt(provider.missing);
        return;
      }
      try {
        await invoke(...provider.check(credential));
      } catch {
        setPrompt(provider.expired);
        return;
      }
      const run = runEnded();
      try {
        await invoke(...provider.index(credential));
      } catch (err) {
        run.stop();
        setResultMsg('索引失败: ' + String(err));
        return;
      }
      const done = await run.ended;
      setResultMsg(doneMessage(providerId, done));
      if (done?.error != null) return;
      sidebarStore.refresh();
      cancelFilterLoad();
      setFilter('all');
      current.current.filter = 'all';
      setPage(0);
      await Promise.allSettled([loadAllFiles(), loadStats(), loadPage('all', null, 0)]);
    } finally {
      indexingNow.current = false;
      setIndexing(false);
      setProgress(null);
    }
  };

  // "重新验证": the page forgets the provider's connection and shows the connection panel again.
  const retry = () => {
    setPrompt(null);
    setConnection(providerId === 'ali' ? false : null);
    setInput('');
    setInputMsg('');
    setResultMsg('');
  };

  const connected = isConnected(providerId, connection);
  const showFiles = allFiles.length > 0 && connected;
  usePageHeader({
    title: name,
    backTo: '返回',
    onBack: () => navigate('/'),
    rightInfo: stats ? withSeparators(stats.total) + ' 项' : null,
    titleAction: showFiles && provider ? { label: '↻', hint: '重新索引', disabled: indexing, onAction: runIndex } : null,
  });

  const shownPage = useMemo(() => withFileIds(pageFiles), [pageFiles]);
  const onPhotoClick = (file) => {
    previewBrowsing.set(shownPage);
    open(file);
  };
  const onRowOpen = (file) => {
    previewBrowsing.clear();
    open(file);
  };
  const onRowMenu = (e, file) => openFileMenu(e, file, { canDelete: noDelete });
  const [minYear, maxYear] = rangeOf(stats);

  let content;
  if (loading) content = <EmptyNotice sign="🔍" title="加载中..." />;
  else if (!showFiles)
    content = (
      <ConnectPanel
        id={providerId}
        name={name}
        logo={provider?.logo}
        connected={connected && Boolean(provider)}
        origin={connection?.origin}
        indexing={indexing}
        resultMsg={resultMsg}
        input={input}
        inputMsg={inputMsg}
        onInput={setInput}
        onVerify={providerId === 'ali' ? verifyAli : verifyBaidu}
        onIndex={runIndex}
      />
    );
  else
    content = (
      <>
        {resultMsg && !indexing && (
          <div className="cloud-result" role="status">
            {resultMsg}
          </div>
        )}
        <SourceCounts stats={stats} />
        <ViewTabs tabs={[TIMELINE_TAB, FOLDER_TAB]} view={view} onView={setView} />
        {view === 'timeline' ? (
          <>
            <FilterBar
              filter={filter}
              yearRange={range}
              density={density}
              onFilterChange={changeFilter}
              onYearRangeChange={changeRange}
              onDensityChange={setDensity}
              minYear={minYear}
              maxYear={maxYear}
            />
            {shownPage.length === 0 ? (
              <EmptyNotice sign="📂" title="暂无匹配文件" />
            ) : (
              <MonthGroups files={shownPage} density={density} onPhotoClick={onPhotoClick} canDelete={noDelete} onRowOpen={onRowOpen} onRowMenu={onRowMenu} />
            )}
            <PagingBar page={page} hasMore={hasMore} total={total} onGo={goToPage} pageSize={CLOUD_PAGE_SIZE} pastLast />
          </>
        ) : (
          <FolderView sourceName={name} rootLabel={name + ':/'} fromRoot files={allFiles} folderPath={folderPath} onFolder={setFolderPath} onRowOpen={onRowOpen} onRowMenu={onRowMenu} />
        )}
      </>
    );

  return (
    <section className="page cloud-page" data-provider={providerId}>
      <div ref={anchor.ref} />
      {banner && (
        <div className="cloud-banner" role="alert">
          {banner}
        </div>
      )}
      {content}
      {indexing && !overlayLeft && <IndexingDialog progress={progress} onLeave={() => setOverlayLeft(true)} />}
      {prompt && <PromptDialog text={prompt} onClose={() => setPrompt(null)} onRetry={retry} />}
    </section>
  );
}
