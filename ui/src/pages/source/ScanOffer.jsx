import { ProgressBar } from '../../frame/AiLoadingNotice.jsx';
import { withSeparators } from '../fileGroups/format.js';

// The offer to scan a fixed drive that has no indexed files, and its scanning view.
export default function ScanOffer({ sourceName, scanning, found, onDecline, onStart }) {
  return (
    <div className="modal-overlay">
      <div className="modal-box scan-offer" style={{ width: 420 }} role="dialog">
        {!scanning ? (
          <>
            <h3 className="modal-title">提示</h3>
            <p>{'该磁盘(' + sourceName + ')尚未扫描索引，是否开始扫描？'}</p>
            <p className="new-source-note">扫描索引仅在本地完成，数据不上传、不搬运、不修改。</p>
            <div className="modal-actions">
              <button className="btn" onClick={onDecline}>暂不扫描</button>
              <button className="btn btn-green" onClick={onStart}>开始扫描</button>
            </div>
          </>
        ) : (
          <div className="scan-view">
            <div className="modal-sign">🔍</div>
            <h3 className="modal-title">正在扫描索引</h3>
            <p className="scan-text">{found > 0 ? '正在扫描文件... 已找到 ' + withSeparators(found) + ' 个文件' : '正在扫描文件...'}</p>
            <ProgressBar fraction={null} />
            <p className="scan-footnote">扫描完成后将自动刷新</p>
          </div>
        )}
      </div>
    </div>
  );
}
