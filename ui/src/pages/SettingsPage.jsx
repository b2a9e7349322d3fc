// Settings: the automatic-indexing switch, index statistics with removal of a device's or a cloud
// drive's rows, feedback to the maker, version and update check, the two agreements, and deleting
// every piece of the application's own data.
import { useEffect, useRef, useState } from 'react';
import { useNavigate } from 'react-router-dom';
import { appVersion, checkUpdate, downloadAndInstallUpdate, invoke, openUrl } from '../bridge/index.js';
import { SERVICE_BASE_URL } from '../frame/PrivacyDialog.jsx';
import { usePageActive, usePageHeader } from '../frame/page.js';
import { useStore } from '../frame/store.js';
import { sidebarStore, statusStore } from '../frame/stores.js';
import { homeSize, withSeparators } from './formats.js';
import DeleteAllDialog from './settings/DeleteAllDialog.jsx';
import FeedbackDialog from './settings/FeedbackDialog.jsx';
import SourceStatsList from './settings/SourceStatsList.jsx';
import { updatePending } from './settings/settingsLogic.js';
import './settings/settings.css';

const UNREAD_POLL_MS = 30000;
const UPDATE_STATE_AGAIN_MS = 5000;
const AUTO_INDEX_HINT = {
  on: ['文件变化实时更新索引，外接设备插入时弹窗提示扫描', 'auto-on'],
  off: ['已关闭自动监控，文件变化不再更新，外接设备不弹窗', 'auto-off'],
};

function Row({ label, hint, hintClass, children, ...rest }) {
  return (
    <div className="settings-row" {...rest}>
      <span className="settings-label">{label}</span>
      {hint != null && <span className={('settings-hint ' + (hintClass ?? '')).trim()}>{hint}</span>}
      <span className="settings-control">{children}</span>
    </div>
  );
}

export default function SettingsPage() {
  const navigate = useNavigate();
  const active = usePageActive();
  const { deviceId } = useStore(statusStore);
  const [shown, setShown] = useState(false);
  const [autoIndex, setAutoIndex] = useState('on');
  const [stats, setStats] = useState(null);
  const [expanded, setExpanded] = useState(false);
  const [update, setUpdate] = useState({ latest: null, ignored: null });
  const [checking, setChecking] = useState(false);
  const [unread, setUnread] = useState(false);
  const [feedbackOpen, setFeedbackOpen] = useState(false);
  const [deleteAllOpen, setDeleteAllOpen] = useState(false);
  const [version, setVersion] = useState('');
  const checkingNow = useRef(false);

  usePageHeader({ title: '设置', backTo: '返回首页', onBack: () => navigate('/') });

  const readStats = () => invoke('get_db_stats').then(setStats, () => {});
  const readUpdateState = () =>
    invoke('get_update_state').then(
      (s) => setUpdate({ latest: s?.latest ?? null, ignored: s?.ignored ?? null }),
      () => {},
    );
  const readUnread = () => {
    if (!statusStore.get().deviceId) return;
    invoke('check_feedback_unread', { deviceId: statusStore.get().deviceId }).then(
      (u) => setUnread(u === true),
      () => {},
    );
  };

  // Values are read once, at the first display; the timers then run for the page's lifetime.
  useEffect(() => {
    if (active && !shown) setShown(true);
  }, [active, shown]);
  useEffect(() => {
    if (!shown) return undefined;
    invoke('get_auto_index').then(
      (on) => setAutoIndex(on === false ? 'off' : 'on'),
      () => {},
    );
    readStats();
    readUpdateState();
    appVersion().then(
      (v) => setVersion(typeof v === 'string' ? v : ''),
      () => {},
    );
    const again = setTimeout(readUpdateState, UPDATE_STATE_AGAIN_MS);
    return () => clearTimeout(again);
  }, [shown]);
  // The unread poll starts again whenever the device id changes, and sends nothing without one.
  useEffect(() => {
    if (!shown || !deviceId) return undefined;
    readUnread();
    const poll = setInterval(readUnread, UNREAD_POLL_MS);
    return () => clearInterval(poll);
  }, [shown, deviceId]);

  const changeAutoIndex = (value) => {
    setAutoIndex(value);
    invoke('set_auto_index', { enabled: value === 'on' }).catch(() => {});
  };

  const removeSource = async (label, keepSource) => {
    try {
      await invoke('remove_source_data', { sourceName: label, keepSource });
    } catch {
      return;
    }
    readStats();
    sidebarStore.refresh();
  };

  const runUpdateCheck = async () => {
    if (checkingNow.current) return;
    checkingNow.current = true;
    setChecking(true);
    try {
      const found = await checkUpdate();
      const foundVersion = found && typeof found.version === 'string' ? found.version : '';
      await invoke('set_update_available', { version: foundVersion });
      setUpdate((u) => ({ ...u, latest: foundVersion }));
      if (!foundVersion) {
        window.alert('当前已是最新版本');
      } else if (window.confirm('发现新版本 v' + foundVersion + '，是否立即更新？')) {
        await downloadAndInstallUpdate();
      } else {
        await invoke('mark_update_ignored');
        await readUpdateState();
      }
    } catch (err) {
      window.alert('检查更新失败：' + String(err));
    } finally {
      checkingNow.current = false;
      setChecking(false);
    }
  };

  const openLink = (page) => openUrl(SERVICE_BASE_URL + page).catch(() => {});

  const [hint, hintClass] = AUTO_INDEX_HINT[autoIndex];
  return (
    <section className="page settings-page">
      <h2 className="settings-section-title">通用</h2>
      <div className="settings-card">
        <Row label="自动索引" hint={'（' + hint + '）'} hintClass={hintClass} data-row="auto-index">
          <select
            className={'settings-select ' + hintClass}
            aria-label="自动索引"
            value={autoIndex}
            onChange={(e) => changeAutoIndex(e.target.value)}
          >
            <option value="off">关闭</option>
            <option value="on">开启</option>
          </select>
        </Row>
        {stats && (
          <>
            <Row
              label={'索引统计\u00a0 '}
              hint={withSeparators(stats.total_files) + ' 文件 · ' + homeSize(stats.total_size)}
              data-row="stats"
            >
              <button
                className="btn btn-small settings-expand"
                aria-expanded={expanded}
                onClick={() => setExpanded((x) => !x)}
              >
                {expanded ? '收起  ▲' : '展开  ▼'}
              </button>
            </Row>
            {expanded && <SourceStatsList onRemove={removeSource} />}
          </>
        )}
      </div>

      <h2 className="settings-section-title">反馈</h2>
      <div className="settings-card">
        <Row label="💬 意见反馈" data-row="feedback">
          <button className="link-button settings-feedback-open" onClick={() => setFeedbackOpen(true)}>
            在线客服 →{unread && <span className="settings-dot" aria-label="有未读回复" />}
          </button>
        </Row>
      </div>

      <h2 className="settings-section-title">关于</h2>
      <div className="settings-card">
        <Row label={'版本\u00a0 '} hint={'v' + version} data-row="version">
          <button className="btn btn-small settings-update" disabled={checking} onClick={runUpdateCheck}>
            {checking ? '检查中...' : '检查更新'}
            {updatePending(update) && <span className="settings-dot" aria-label="有新版本" />}
          </button>
        </Row>
        <Row label="🔒 隐私政策" data-row="privacy">
          <button className="link-button" onClick={() => openLink('/privacy.html')}>
            查看 →
          </button>
        </Row>
        <Row label="📄 用户协议" data-row="terms">
          <button className="link-button" onClick={() => openLink('/terms.html')}>
            查看 →
          </button>
        </Row>
      </div>

      <h2 className="settings-section-title danger">危险区</h2>
      <div className="settings-card settings-danger">
        <p className="settings-danger-note">
          仅删除本应用自身的索引数据、标签和云盘登录凭证，不会删除您磁盘、手机或云盘上的任何文件。
        </p>
        <button className="btn btn-danger" onClick={() => setDeleteAllOpen(true)}>
          删除全部数据
        </button>
      </div>

      {feedbackOpen && (
        <FeedbackDialog
          deviceId={deviceId}
          onClose={() => {
            setFeedbackOpen(false);
            readUnread();
          }}
        />
      )}
      {deleteAllOpen && (
        <DeleteAllDialog
          totalFiles={stats?.total_files}
          onClose={() => setDeleteAllOpen(false)}
          onDeleted={readStats}
        />
      )}
    </section>
  );
}
