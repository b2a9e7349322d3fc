// The progress of a running analysis: message, percentage and bar, time used and time left.
import { progressFigures, progressMessage } from './dedupLogic.js';

export default function ProgressPanel({ progress, onCancel }) {
  if (!progress) {
    return (
      <div className="dedup-progress preparing">
        <div className="dedup-progress-sign">🔍</div>
        <div>正在准备去重分析...</div>
      </div>
    );
  }
  const { percent, elapsed, remaining } = progressFigures(progress);
  return (
    <div className="dedup-progress" role="status">
      <div className="dedup-progress-head">
        <span className="dedup-progress-message">{progressMessage(progress)}</span>
        <span className="dedup-progress-percent">{percent + '%'}</span>
      </div>
      <div className="dedup-progress-track">
        <div className="dedup-progress-fill" style={{ width: percent + '%' }} />
      </div>
      <div className="dedup-progress-foot">
        <span className="dedup-progress-elapsed">{elapsed}</span>
        <span className="dedup-progress-remaining">{remaining}</span>
        <button className="btn btn-small dedup-cancel" onClick={onCancel}>
          取消分析
        </button>
      </div>
    </div>
  );
}
