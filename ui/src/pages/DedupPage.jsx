// Duplicate clean-up: the analysis of six layers over the chosen sources, its progress, the groups of
// each layer in pages of 30 with the copies to remove, their deletion to the recycle bin or for good,
// and the event clusters. The analysis reports only through events; the page keeps its results,
// selection and progress for as long as the application runs.
import { useEffect, useReducer, useRef } from 'react';
import { useNavigate } from 'react-router-dom';
import { invoke, listen } from '../bridge/index.js';
import PagingBar from '../components/PagingBar.jsx';
import StatCard from '../components/StatCard.jsx';
import { useOpenFile } from '../components/openFile.js';
import { useScrollAnchor } from '../components/scrollAnchor.js';
import { usePageActive, usePageHeader } from '../frame/page.js';
import { EmptyNotice } from './fileGroups/MonthGroups.jsx';
import { searchSize, withSeparators } from './formats.js';
import ConfirmDeletion from './dedup/ConfirmDeletion.jsx';
import EventClusters from './dedup/EventClusters.jsx';
import GroupList from './dedup/GroupList.jsx';
import ProgressPanel from './dedup/ProgressPanel.jsx';
import ScopeBar from './dedup/ScopeBar.jsx';
import {
  ANALYSED,
  PAGE_SIZE,
  TABS,
  afterDeletion,
  pageCount,
  smartChoiceOf,
  sourcesArgument,
  unreadText,
} from './dedup/dedupLogic.js';
import { dedupReducer, initialDedupState, summaryOf } from './dedup/dedupState.js';
import './dedup/dedup.css';

const BUSY = '去重分析正在进行中，请稍候';
const TOAST_MS = 3000;
// The summary figures a page of groups carries; none when the answer has none.
const totalsOf = (answer) =>
  answer && typeof answer === 'object' && 'total_files' in answer
    ? { groupCount: Number(answer.group_count) || 0, summary: summaryOf(answer) }
    : {};

// The three summary cards of a layer: what the analysis found, the space it takes, the copies kept.
const summaryCards = ({ summary, groupCount }) => [
  ['files', '🖼️', withSeparators(summary.totalFiles), '疑似重复文件', '可分 ' + groupCount + ' 组'],
  ['bytes', '💾', searchSize(summary.totalBytes), '重复占用空间', '清理后可释放'],
  ['best', '✅', withSeparators(summary.totalBest), '系统建议保留', '标记为最佳版本'],
];

export default function DedupPage() {
  const navigate = useNavigate();
  const active = usePageActive();
  const open = useOpenFile();
  const anchor = useScrollAnchor();

  const [state, dispatch] = useReducer(dedupReducer, undefined, initialDedupState);
  const { layers, tab, progress, error, selected, sources, chosen, analysedSources, scopeOpen } = state;
  const { startedHere, marker, lastDeletion, toast, clusters, clustersLoading, confirming } = state;

  const runStops = useRef([]);
  const tabNow = useRef(tab);
  tabNow.current = tab;
  const scope = useRef({ sources, chosen });
  scope.current = { sources, chosen };
  const pageSerial = useRef({});
  const toastTimer = useRef(null);
  const shown = useRef(false);
  // Until the user ticks or unticks a source, the scope is every connected source.
  const scopePicked = useRef(false);

  const patchLayer = (key, patch) => dispatch({ type: 'layer', key, patch });
  const running = ANALYSED.some((k) => layers[k].loading);
  const layer = layers[tab];

  const readSources = () =>
    invoke('get_dedup_sources').then(
      (list) => {
        const listed = Array.isArray(list) ? list : [];
        dispatch({ type: 'sources', listed, picked: scopePicked.current });
      },
      () => {},
    );

  useEffect(() => {
    if (!active || shown.current) return;
    shown.current = true;
    readSources();
  }, [active]);
  useEffect(() => {
    const stops = [listen('source:detected', () => readSources()), listen('source:removed', () => readSources())];
    return () => {
      stops.forEach((stop) => stop());
      clearTimeout(toastTimer.current);
    };
  }, []);

  // One page of a layer; only the latest ask of each layer is kept, and a failure changes nothing.
  // A quiet load (a tab refreshed after a deletion elsewhere) keeps the selection and the scroll.
  const loadLayerPage = (key, page, quiet = false) => {
    const mine = (pageSerial.current[key] = (pageSerial.current[key] ?? 0) + 1);
    if (!quiet) dispatch({ type: 'select', ids: new Set() });
    invoke('get_dedup_groups', { layer: key, offset: (page - 1) * PAGE_SIZE, limit: PAGE_SIZE }).then(
      (answer) => {
        if (pageSerial.current[key] !== mine) return;
        patchLayer(key, { page, groups: Array.isArray(answer?.groups) ? answer.groups : [], ...totalsOf(answer) });
      },
      () => {},
    );
    if (!quiet) anchor.scrollToTop();
  };
  // After a deletion every analysed layer's summary cards are read again, and the other loaded tabs
  // their page too: a file deleted here may have been a group's last other copy there.
  const refreshAfterDeletion = (deletedOn) => {
    for (const key of ANALYSED) {
      const l = layers[key];
      if (!l.analysed) continue;
      if (key !== deletedOn && l.page != null) loadLayerPage(key, l.page, true);
      else
        invoke('get_dedup_groups', { layer: key, offset: 0, limit: 0 }).then(
          (answer) => patchLayer(key, totalsOf(answer)),
          () => {},
        );
    }
  };

  const dropRunListeners = () => {
    runStops.current.forEach((stop) => stop());
    runStops.current = [];
  };
  const failRun = (text) => {
    dropRunListeners();
    dispatch({ type: 'run-failed', text });
  };

  const startAnalysis = () => {
    const { sources: listed, chosen: names } = scope.current;
    if (names.size === 0) return;
    dropRunListeners();
    dispatch({ type: 'run-started' });
    const asked = sourcesArgument(names, listed);
    const analysedNames = asked ?? listed.map((s) => s.name);
    runStops.current = [
      listen('dedup:progress', (e) => dispatch({ type: 'progress', progress: e.payload ?? null })),
      listen('dedup:complete', (e) => {
        const s = e.payload ?? {};
        dispatch({ type: 'layer-done', summary: s });
        if (tabNow.current === s.layer) loadLayerPage(s.layer, 1);
      }),
      listen('dedup:error', (e) => failRun(String(e.payload ?? ''))),
      listen('dedup:all-done', () => {
        dispatch({ type: 'run-ended', names: analysedNames });
        dropRunListeners();
      }),
    ];
    // A run already going reports through these listeners; any other refusal ends this one.
    invoke('run_all_dedup', { sources: asked }).catch((err) => {
      if (String(err) !== BUSY) failRun(String(err));
    });
  };

  const openTab = (key) => {
    if (running) return;
    dispatch({ type: 'tab-opened', key });
    if (key === 'event') {
      invoke('get_event_clusters', { clusterType: null }).then(
        (list) => dispatch({ type: 'clusters', clusters: Array.isArray(list) ? list : [] }),
        () => dispatch({ type: 'clusters', clusters: [] }),
      );
    } else if (layers[key].analysed && layers[key].page == null) {
      loadLayerPage(key, 1);
    }
  };

  const toggleSource = (name) => {
    scopePicked.current = true;
    dispatch({ type: 'toggle-source', name });
  };
  const toggleFile = (id) => {
    if (running) return;
    dispatch({ type: 'toggle-file', id });
  };
  const openTile = (file) => {
    if (!running) open(file);
  };
  const smartSelect = (choice) => {
    if (!choice) return;
    const files = layer.groups.flatMap((g) => g.files);
    dispatch({
      type: 'select',
      ids: new Set(files.filter((f) => choice === 'page' || !f.is_best).map((f) => f.file_id)),
    });
  };

  const pageFiles = tab === 'event' ? [] : layer.groups.flatMap((g) => g.files);
  const selectedFiles = pageFiles.filter((f) => selected.has(f.file_id));

  // A failed deletion shows the back end's text as a failed single deletion does; the selection stays.
  const deleteSelected = async (mode, { notIdenticalConfirmed = false } = {}) => {
    const ids = selectedFiles.map((f) => f.file_id);
    const key = tab;
    dispatch({ type: 'confirming', on: false });
    let result;
    try {
      result = await invoke('delete_duplicates', { fileIds: ids, deleteMode: mode, notIdenticalConfirmed });
    } catch (err) {
      window.alert(String(err));
      return;
    }
    clearTimeout(toastTimer.current);
    toastTimer.current = setTimeout(() => dispatch({ type: 'toast-gone' }), TOAST_MS);
    // Only the files the back end deleted leave the page; the ones it refused stay in view.
    const removed = Array.isArray(result?.deleted_ids) ? result.deleted_ids : ids;
    const current = layers[key];
    const pages = pageCount(current.groupCount);
    const next = afterDeletion(current.groups, removed, { page: current.page ?? 1, pages });
    dispatch({ type: 'deleted', result, key, groups: next.groups });
    refreshAfterDeletion(key);
    if (next.next === 'keep') dispatch({ type: 'marker', marker: null });
    else if (next.next === 'next') {
      dispatch({ type: 'marker', marker: null });
      loadLayerPage(key, (current.page ?? 1) + 1);
    } else dispatch({ type: 'marker', marker: next.next });
  };

  const anyGroups = ANALYSED.some((k) => layers[k].groups.length > 0 || layers[k].groupCount > 0);
  const canStart = !running && chosen.size > 0;
  usePageHeader({
    title: 'AI 去重清理',
    backTo: '返回',
    onBack: () => navigate(-1),
    rightInfo: tab === 'event' ? clusters.length + ' 个事件' : '共 ' + (layer.summary?.totalFiles ?? 0) + ' 项',
  });

  const pages = pageCount(layer?.groupCount);
  const pageNo = layer?.page ?? 1;
  const copies = layer?.summary ? layer.summary.totalFiles - layer.summary.totalBest : 0;
  // A layer the analysis found nothing in says so, whenever its tab is opened, in place of zero cards.
  // A layer just cleaned here keeps its cards, read again to zero, beside the notice of the clean-up.
  const cleanedHere = startedHere && marker != null;
  const emptyLayer =
    tab !== 'event' &&
    layer.analysed &&
    !layer.loading &&
    layer.groupCount === 0 &&
    layer.groups.length === 0 &&
    !cleanedHere;
  let emptyNotice = null;
  if (tab !== 'event' && !layer.loading && layer.groups.length === 0 && (startedHere || emptyLayer)) {
    if (startedHere && marker === 'copies')
      emptyNotice = <EmptyNotice sign="✅" title="本页副本已清理" detail="原件保留" />;
    else if (startedHere && marker === 'all')
      emptyNotice = <EmptyNotice sign="🔁" title="已清理" detail="建议重新去重分析！" />;
    else emptyNotice = <EmptyNotice sign="✨" title="未发现重复文件" detail="当前去重范围未发现重复项" />;
  }
  const skipped = Number(lastDeletion?.skipped_missing) || 0;
  // A layer that could not read some files says so: its groups (or "none found") are without them.
  const unreadLine = tab !== 'event' && layer.analysed ? unreadText(tab, layer.unread) : '';
  const notDeleted = Array.isArray(lastDeletion?.errors) ? lastDeletion.errors : [];

  return (
    <section className="page dedup-page">
      <div ref={anchor.ref} />
      <ScopeBar
        sources={sources}
        selected={chosen}
        analysedSources={analysedSources}
        open={scopeOpen}
        running={running}
        canStart={anyGroups && canStart}
        onToggleOpen={() => !running && dispatch({ type: 'toggle-scope' })}
        onToggleSource={toggleSource}
        onStart={startAnalysis}
      />

      <div className="dedup-tabs" role="tablist">
        {TABS.map((t) => (
          <button
            key={t.key}
            role="tab"
            aria-selected={tab === t.key}
            className={tab === t.key ? 'dedup-tab active' : 'dedup-tab'}
            data-tab={t.key}
            onClick={() => openTab(t.key)}
          >
            {' ' + t.label + (t.key !== 'event' && layers[t.key].analysed ? '(' + layers[t.key].groupCount + ')' : '')}
          </button>
        ))}
      </div>

      <div className="dedup-safety">
        <span>🛡️</span>
        <b>AI 只做分析，不做删除。</b>
        <span>所有重复文件和照片的删除操作都需要您手动确认。AI 标注的建议只是帮您判断，最终决定权在您手里。</span>
      </div>
      {tab !== 'event' && (
        <div className="dedup-small-hint">
          <div>ℹ️ 10 KB 及以下的小文件不参与去重分析。</div>
          <div>这类文件多是图标、缓存和配置，清理它们腾不出多少空间。</div>
        </div>
      )}

      {tab === 'sha256' && !running && !anyGroups && chosen.size > 0 && (
        <div className="dedup-start">
          <button className="btn btn-green dedup-start-button" onClick={startAnalysis}>
            🔍 去重分析
          </button>
          <div className="dedup-start-note">分析全部去重层，覆盖相同文件、视觉相似、视频、文档、文件名及语义去重</div>
        </div>
      )}

      {running && <ProgressPanel progress={progress} onCancel={() => invoke('cancel_dedup').catch(() => {})} />}
      {error && (
        <div className="dedup-error" role="alert">
          <span>⚠</span> {error}
        </div>
      )}

      {tab === 'event' ? (
        <EventClusters clusters={clusters} loading={clustersLoading} />
      ) : (
        <>
          {unreadLine && (
            <div className="dedup-unread" role="status">
              <span>⚠️</span> {unreadLine}
            </div>
          )}
          {layer.summary && !emptyLayer && (
            <>
              <div className="dedup-summary">
                {summaryCards(layer).map(([card, sign, value, label, note]) => (
                  <StatCard
                    kind="dedup-card"
                    key={card}
                    data-card={card}
                    sign={sign}
                    value={value}
                    label={label}
                    note={note}
                  />
                ))}
              </div>
              <div className="dedup-smart">
                <span>{'🧹' + ' 共 ' + copies + ' 个副本可清理'}</span>
                <select
                  aria-label="智能选择"
                  value={smartChoiceOf(pageFiles, selected)}
                  disabled={running}
                  onChange={(e) => smartSelect(e.target.value)}
                >
                  <option value="" disabled>
                    智能选择…
                  </option>
                  <option value="copies">全选本页副本</option>
                  <option value="page">全选本页</option>
                </select>
              </div>
            </>
          )}
          {selectedFiles.length > 0 && (
            <div className="dedup-selection">
              <span>
                {'已选 ' +
                  selectedFiles.length +
                  ' 项 · 预计释放 ' +
                  searchSize(selectedFiles.reduce((n, f) => n + (Number(f.file_size) || 0), 0))}
              </span>
              <button
                className="btn btn-small"
                disabled={running}
                onClick={() => dispatch({ type: 'select', ids: new Set() })}
              >
                取消选择
              </button>
              <button className="btn btn-small btn-delete" onClick={() => dispatch({ type: 'confirming', on: true })}>
                删除选中项
              </button>
            </div>
          )}
          <GroupList
            groups={layer.groups}
            selected={selected}
            running={running}
            onOpen={openTile}
            onToggle={toggleFile}
          />
          {emptyNotice}
          {layer.summary && pages > 1 && (
            <PagingBar
              page={pageNo}
              first={1}
              last={pages}
              hasNext={pageNo < pages}
              text={'第 ' + pageNo + '/' + pages + ' 页'}
              onGo={(k) => loadLayerPage(tab, k)}
              disabled={running}
              className="paging-bar dedup-paging"
            />
          )}
        </>
      )}

      {confirming && selectedFiles.length > 0 && (
        <ConfirmDeletion
          files={selectedFiles}
          layer={tab}
          trashLocation={lastDeletion?.trash_location || '回收站'}
          onConfirm={deleteSelected}
          onCancel={() => dispatch({ type: 'confirming', on: false })}
        />
      )}
      {toast && lastDeletion && (
        <div className="toast-tip dedup-toast" role="status">
          <span>✅</span>
          {'已删除 ' + lastDeletion.files_deleted + ' 个文件，释放 ' + searchSize(lastDeletion.bytes_freed) + '。'}
          {skipped > 0 && '有 ' + skipped + ' 个资料已不存在，跳过删除。'}
          {notDeleted.length > 0 && '有 ' + notDeleted.length + ' 个文件未删除：' + notDeleted[0]}
        </div>
      )}
    </section>
  );
}
