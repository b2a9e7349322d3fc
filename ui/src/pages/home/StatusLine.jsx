// The catalogue's one-line status with the rescan button, or the no-data form.
import { statusPieces } from './homeLogic.js';

export default function StatusLine({ stats, scanTimes, consentGiven, onRescan, onOpenConsent }) {
  const pieces = statusPieces(stats, scanTimes);
  if (!pieces) {
    return (
      <div className="home-status home-status-empty">
        <span className="home-status-sign">🔍</span>
        {consentGiven ? (
          <span>启动后实时监控文件变更，自动同步</span>
        ) : (
          <>
            <span>请先授权自动扫描以开始索引本地文件</span>
            <button className="btn btn-small home-consent-open" onClick={onOpenConsent}>
              {'📡 开启自动扫描'}
            </button>
          </>
        )}
      </div>
    );
  }
  return (
    <div className="home-status">
      <span className="home-status-sign">✅</span>
      <span className="home-status-text">
        {pieces.map((p, n) => (
          <span key={n}>{p}</span>
        ))}
        {consentGiven && (
          <span className="home-auto-update">
            <span className="home-auto-dot">●</span> 自动更新
          </span>
        )}
      </span>
      <button className="home-rescan" title="重新扫描" onClick={onRescan}>
        ↻
      </button>
    </div>
  );
}
