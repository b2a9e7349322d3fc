import { useEffect, useRef, useState } from 'react';
import { invoke, listen } from '../bridge/index.js';
import Dialog from '../components/Dialog.jsx';
import { withSeparators } from '../pages/formats.js';
import { ProgressBar } from './AiLoadingNotice.jsx';
import { useStore } from './store.js';
import { sidebarStore } from './stores.js';

const SCANNING = '正在扫描文件...';
const found = (n) => `${SCANNING} 已找到 ${withSeparators(n)} 个文件`;

// The offer to index an arriving drive or phone, and the scan it starts. `queue` is the drive or
// the phone queue; `kind` is "usb" or "phone".
export default function NewSourceDialog({ queue, kind }) {
  const { current } = useStore(queue);
  const [scanning, setScanning] = useState(false);
  const [text, setText] = useState(SCANNING);
  const [progress, setProgress] = useState(null);
  const stops = useRef([]);
  const timer = useRef(null);

  const drop = () => {
    for (const stop of stops.current) stop();
    stops.current = [];
  };
  const advance = () => {
    drop();
    clearTimeout(timer.current);
    setScanning(false);
    setText(SCANNING);
    setProgress(null);
    queue.advance();
  };
  // Shows a closing message, then moves on 3 seconds later.
  const endWith = (message) => {
    drop();
    setText(message);
    setProgress(null);
    timer.current = setTimeout(advance, 3000);
  };
  useEffect(() => () => {
    drop();
    clearTimeout(timer.current);
  }, []);

  if (!current) return null;
  const entry = current;
  const removedMine = (e) => e.payload?.source_type === kind && e.payload?.source_name === entry.sourceName;

  const startDrive = () => {
    stops.current = [
      listen('scan:progress', (e) => setText(found(e.payload?.files_found))),
      listen('usb-scan:done', () => {
        drop();
        sidebarStore.refresh();
        advance();
      }),
      listen('source:removed', (e) => removedMine(e) && endWith('设备已断开，扫描中断')),
    ];
    invoke('scan_source', { sourceType: entry.sourceType, sourceName: entry.sourceName }).catch(() => {});
  };

  const startPhone = () => {
    stops.current = [
      listen('phone-scan:progress', (e) => {
        const { current: at = 0, total = 0 } = e.payload ?? {};
        if (total > 0) {
          setText(SCANNING);
          setProgress(Math.min(1, at / total));
        } else {
          setText(found(at));
        }
      }),
      listen('phone-scan:thumb-progress', (e) => {
        const { current: at = 0, total = 0 } = e.payload ?? {};
        setText('正在生成缩略图...');
        setProgress(total > 0 ? Math.min(1, at / total) : null);
      }),
      listen('phone-scan:done', () => {
        drop();
        sidebarStore.refresh();
        advance();
      }),
      listen('phone-scan:error', (e) => endWith('扫描失败: ' + (e.payload?.error ?? ''))),
      listen('source:removed', (e) => removedMine(e) && endWith('设备已断开，扫描中断')),
    ];
    // A refused hand-over ends the scan as its error event would.
    invoke('index_phone_files', { deviceId: entry.deviceId, model: entry.sourceName }).catch((err) =>
      endWith('扫描失败: ' + String(err)),
    );
  };

  const start = () => {
    setScanning(true);
    setText(SCANNING);
    setProgress(null);
    if (kind === 'phone') startPhone();
    else startDrive();
  };

  const question =
    kind === 'phone'
      ? `检测到手机设备(${entry.sourceName})，是否对其中的数字资产扫描索引？`
      : `检测到U盘/移动硬盘(${entry.sourceName})，是否对其中的数字资产扫描索引？`;

  return (
    <Dialog
      title={scanning ? '正在扫描索引' : '检测到新来源'}
      sign={scanning ? '🔍' : null}
      width={420}
      focusKey={scanning}
      className={`new-source-dialog new-source-${kind}${scanning ? ' scan-view' : ''}`}
    >
      {!scanning ? (
        <>
          <p className="new-source-question">{question}</p>
          <p className="new-source-note">扫描索引仅在本地完成并建立文件索引记录路径，数据资产不上传、不搬运、不修改。</p>
          <div className="modal-actions">
            <button className="btn" onClick={advance}>暂不扫描</button>
            <button className="btn btn-green" onClick={start}>开始扫描</button>
          </div>
        </>
      ) : (
        <>
          <p className="scan-text">{text}</p>
          <ProgressBar fraction={progress} />
          <p className="scan-footnote">扫描索引全部结束后将自动刷新</p>
        </>
      )}
    </Dialog>
  );
}
