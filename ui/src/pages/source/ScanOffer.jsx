import Dialog from '../../components/Dialog.jsx';
import { ProgressBar } from '../../frame/AiLoadingNotice.jsx';
import { withSeparators } from '../formats.js';

// The offer to scan a fixed drive that has no indexed files, and its scanning view.
export default function ScanOffer({ sourceName, scanning, found, onDecline, onStart }) {
  return (
    <Dialog
      title={scanning ? '正在扫描索引' : '提示'}
      sign={scanning ? '🔍' : null}
      width={420}
      focusKey={scanning}
      className={scanning ? 'scan-offer scan-view' : 'scan-offer'}
    >
      {!scanning ? (
        <>
          <p>{'该磁盘(' + sourceName + ')尚未扫描索引，是否开始扫描？'}</p>
          <p className="new-source-note">扫描索引仅在本地完成，数据不上传、不搬运、不修改。</p>
          <div className="modal-actions">
            <button className="btn" onClick={onDecline}>
              暂不扫描
            </button>
            <button className="btn btn-green" onClick={onStart}>
              开始扫描
            </button>
          </div>
        </>
      ) : (
        <>
          <p className="scan-text">
            {found > 0 ? '正在扫描文件... 已找到 ' + withSeparators(found) + ' 个文件' : '正在扫描文件...'}
          </p>
          <ProgressBar fraction={null} />
          <p className="scan-footnote">扫描完成后将自动刷新</p>
        </>
      )}
    </Dialog>
  );
}
