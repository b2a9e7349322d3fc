// One cloud drive: connecting it (Baidu Pan by a pasted cookie, Aliyun Drive by a refresh token;
// Weiyun is not available yet), its index run, and its catalogued files by month in pages of 150 or
// as folders. Cloud files are never deleted from here.
import { useEffect, useMemo, useReducer, useRef } from 'react';
import { useNavigate, useParams } from 'react-router-dom';
import { invoke, listen } from '../bridge/index.js';
import { openFileMenu } from '../components/FileMenu.jsx';
import { useOpenFile } from '../components/openFile.js';
import { useScrollAnchor } from '../components/scrollAnchor.js';
import { previewBrowsing } from '../components/shared.js';
import { usePageActive, usePageHeader } from '../frame/page.js';
import { sidebarStore } from '../frame/stores.js';
import { IndexingDialog, PromptDialog } from './cloud/CloudDialogs.jsx';
import ConnectPanel from './cloud/ConnectPanel.jsx';
import { PROVIDERS, displayName, doneMessage, isConnected, normaliseCookie } from './cloud/cloudLogic.js';
import { cloudReducer, initialCloudState, noConnection } from './cloud/cloudState.js';
import { withFileIds } from './fileGroups/format.js';
import { EmptyNotice } from './fileGroups/MonthGroups.jsx';
import ViewTabs, { FOLDER_TAB, TIMELINE_TAB } from './fileGroups/ViewTabs.jsx';
import { withSeparators } from './formats.js';
import FileListing from './listing/FileListing.jsx';
import { filesOf, rangeOf } from './listing/listingFiles.js';
import { useListing } from './listing/useListing.js';
import FolderView from './source/FolderView.jsx';
import SourceCounts from './source/SourceCounts.jsx';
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

  const [state, dispatch] = useReducer(cloudReducer, initialCloudState);
  const { connection, allFiles, stats, loading, view, folderPath, banner, resultMsg, input, inputMsg } = state;
  const { indexing, progress, overlayLeft, prompt } = state;
  const set = (field) => (value) => dispatch({ type: 'set', field, value });
  const setResultMsg = set('resultMsg');
  const setInputMsg = set('inputMsg');
  const setPrompt = set('prompt');
  const setBanner = set('banner');

  // The timeline in pages of 150; a failed page load shows the banner, the next good one clears it.
  const listing = useListing({
    active,
    paged: true,
    source: name,
    pageSize: CLOUD_PAGE_SIZE,
    onLoaded: () => setBanner(''),
    onFailed: (err) => setBanner('获取文件列表失败: ' + String(err)),
    onPaged: anchor.scrollToTop,
  });

  const shown = useRef(false);
  const indexingNow = useRef(false);

  const loadAllFiles = () =>
    invoke('get_files_by_source', { source: name, fileType: null, yearFrom: null, yearTo: null }).then(
      (answer) => set('allFiles')(filesOf(answer)),
      () => {},
    );

  const loadStats = () =>
    invoke('get_source_stats', { source: name }).then(
      (s) => {
        set('stats')(s);
        listing.setRange(rangeOf(s));
      },
      () => {},
    );

  const readConnection = async () => {
    if (!provider) return;
    try {
      const stored = await invoke(provider.read);
      const known = providerId === 'ali' ? Boolean(stored) : stored ? { origin: '已保存', cookie: stored } : null;
      dispatch({ type: 'connection', connection: known });
    } catch {
      // not connected as far as the page knows
    }
  };

  // First display: done once, when the page first becomes visible.
  useEffect(() => {
    if (!active || shown.current) return;
    shown.current = true;
    dispatch({ type: 'shown', connection: noConnection(providerId) });
    listing.resetFilter();
    readConnection();
    loadAllFiles();
    listing.firstPage();
    loadStats().finally(() => dispatch({ type: 'loaded' }));
    // eslint-disable-next-line react-hooks/exhaustive-deps -- once, on the first display only
  }, [active]);

  useEffect(
    () => listen('cloud-index:progress', (e) => set('progress')(e.payload ?? null)),
    [],
  );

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
    dispatch({ type: 'verified', connection: { origin: '手动输入', cookie }, resultMsg: 'Cookie 验证通过！' });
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
    dispatch({ type: 'verified', connection: true, resultMsg: '阿里云盘 token 验证通过！' });
    sidebarStore.refresh();
  };

  // The index run: the stored credential, its check, then the run, which goes on in the background
  // until "cloud-index:done".
  const runIndex = async () => {
    if (!provider || indexingNow.current) return;
    indexingNow.current = true;
    dispatch({ type: 'index-started' });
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
      listing.resetFilter();
      await Promise.allSettled([loadAllFiles(), loadStats(), listing.firstPage()]);
    } finally {
      indexingNow.current = false;
      dispatch({ type: 'index-ended' });
    }
  };

  // "重新验证": the page forgets the provider's connection and shows the connection panel again.
  const retry = () => dispatch({ type: 'retry', connection: noConnection(providerId) });

  const connected = isConnected(providerId, connection);
  const showFiles = allFiles.length > 0 && connected;
  usePageHeader({
    title: name,
    backTo: '返回',
    onBack: () => navigate('/'),
    rightInfo: stats ? withSeparators(stats.total) + ' 项' : null,
    titleAction:
      showFiles && provider ? { label: '↻', hint: '重新索引', disabled: indexing, onAction: runIndex } : null,
  });

  const shownPage = useMemo(() => withFileIds(listing.files), [listing.files]);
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
        onInput={set('input')}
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
        <ViewTabs tabs={[TIMELINE_TAB, FOLDER_TAB]} view={view} onView={set('view')} />
        {view === 'timeline' ? (
          <FileListing
            listing={listing}
            files={shownPage}
            bounds={[minYear, maxYear]}
            actions={{ onPhotoClick, canDelete: noDelete, onRowOpen, onRowMenu }}
            paged
            pastLast
          />
        ) : (
          <FolderView
            sourceName={name}
            rootLabel={name + ':/'}
            fromRoot
            files={allFiles}
            folderPath={folderPath}
            onFolder={set('folderPath')}
            onRowOpen={onRowOpen}
            onRowMenu={onRowMenu}
          />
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
      {indexing && !overlayLeft && <IndexingDialog progress={progress} onLeave={() => set('overlayLeft')(true)} />}
      {prompt && <PromptDialog text={prompt} onClose={() => setPrompt(null)} onRetry={retry} />}
    </section>
  );
}
