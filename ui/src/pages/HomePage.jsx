// The home page: the catalogue's status with a rescan, the search box, the memories strip, the media
// wall, and the automatic-scan consent and scan progress dialogs.
import { useEffect, useRef, useState } from 'react';
import { invoke, listen } from '../bridge/index.js';
import { memoriesCache } from '../components/shared.js';
import { usePageHeader } from '../frame/page.js';
import { sidebarStore } from '../frame/stores.js';
import MediaWall from './home/MediaWall.jsx';
import MemoriesStrip from './home/MemoriesStrip.jsx';
import { ConsentDialog, ScanTasksDialog } from './home/ScanDialogs.jsx';
import StatusLine from './home/StatusLine.jsx';
import { useScanTasks } from './home/useScanTasks.js';
import SearchBox from './SearchBox.jsx';
import './home/home.css';

const logSkipped = (step) => (err) => console.warn(`home: ${step} failed`, err);

export default function HomePage() {
  usePageHeader({ title: '首页', homeMode: true });
  const [query, setQuery] = useState('');
  const [aiMode, setAiMode] = useState(false);
  const [stats, setStats] = useState(null);
  const [scanTimes, setScanTimes] = useState({ local: null, cloud: null });
  const [memories, setMemories] = useState([]);
  const [consentGiven, setConsentGiven] = useState(false);
  const [consentOpen, setConsentOpen] = useState(false);
  const [drives, setDrives] = useState([]);
  const [storagePath, setStoragePath] = useState('');

  // The page reload: stats, then the sources with the sidebar, then the scan times. A failed step
  // is skipped. Only the latest reload's answers are applied.
  const reloads = useRef(0);
  const reload = useRef(null);
  reload.current = async () => {
    const mine = ++reloads.current;
    const latest = () => mine === reloads.current;
    await invoke('get_db_stats').then((s) => latest() && setStats(s ?? null), logSkipped('get_db_stats'));
    await invoke('detect_available_sources').then(
      () => latest() && sidebarStore.refresh(),
      logSkipped('detect_available_sources'),
    );
    await invoke('get_scan_times').then(
      (t) => latest() && setScanTimes({ local: t?.local ?? null, cloud: t?.cloud ?? null }),
      logSkipped('get_scan_times'),
    );
  };
  const loadMemories = useRef(null);
  loadMemories.current = () =>
    invoke('get_memories').then(
      (list) => {
        memoriesCache.set(list);
        setMemories(memoriesCache.all());
      },
      () => {},
    );

  // Once the scans have ended the memories are read again too: the first scan is what brings them.
  const scans = useScanTasks({
    onCleared: async () => {
      await reload.current();
      loadMemories.current();
    },
    onReload: () => reload.current(),
  });

  useEffect(() => {
    reload.current();
    invoke('has_auto_scan_consent')
      .then(async (given) => {
        if (given === true) return setConsentGiven(true);
        const found = await invoke('detect_drives');
        if (!Array.isArray(found)) return undefined;
        if (found.length === 0) return setConsentGiven(true);
        setDrives(found.map((d) => ({ ...d, selected: true })));
        setConsentOpen(true);
        return undefined;
      })
      .catch(() => {});
    loadMemories.current();
    invoke('get_storage_path').then(
      (p) => setStoragePath(String(p ?? '')),
      () => {},
    );
    const stops = [
      listen('source:removed', () => reload.current()),
      listen('source:data-cleared', async () => {
        await reload.current();
        loadMemories.current();
      }),
    ];
    return () => stops.forEach((stop) => stop());
  }, []);

  const agree = () => {
    const letters = drives.filter((d) => d.selected).map((d) => d.letter);
    if (letters.length === 0) return;
    setConsentOpen(false);
    setConsentGiven(true);
    scans.startAutoScan(letters);
  };
  const rescan = () => {
    setConsentGiven(true);
    scans.rescan();
  };

  return (
    <section className="page home-page">
      <StatusLine
        stats={stats}
        scanTimes={scanTimes}
        consentGiven={consentGiven}
        onRescan={rescan}
        onOpenConsent={() => setConsentOpen(true)}
      />
      <SearchBox
        className={aiMode ? 'home-search ai-on' : 'home-search'}
        text={query}
        onText={setQuery}
        aiMode={aiMode}
        placeholder={aiMode ? '描述你想找的画面...' : '\u{1F50D}  搜索您的照片、文件、记忆...'}
      >
        <button type="button" className={aiMode ? 'ai-switch on' : 'ai-switch'} onClick={() => setAiMode((x) => !x)}>
          🤖 AI
        </button>
      </SearchBox>
      <MemoriesStrip memories={memories} />
      <MediaWall stats={stats} />
      {consentOpen && (
        <ConsentDialog
          drives={drives}
          onToggle={(n) => setDrives((list) => list.map((d, i) => (i === n ? { ...d, selected: !d.selected } : d)))}
          onDecline={() => setConsentOpen(false)}
          onAgree={agree}
        />
      )}
      <ScanTasksDialog tasks={scans.tasks} />
      {/* The data directory, for the window's start-up check; not part of the visible page. */}
      <span className="visually-hidden" data-testid="storage-path">
        {storagePath}
      </span>
    </section>
  );
}
