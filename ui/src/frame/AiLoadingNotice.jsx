import Dialog from '../components/Dialog.jsx';
import { useStore } from './store.js';
import { statusStore } from './stores.js';

export function ProgressBar({ fraction }) {
  const known = typeof fraction === 'number' && Number.isFinite(fraction);
  return (
    <div className={known ? 'progress-bar' : 'progress-bar indeterminate'}>
      <div className="progress-fill" style={known ? { width: `${Math.min(100, Math.max(0, fraction * 100))}%` } : undefined} />
    </div>
  );
}

export default function AiLoadingNotice({ failedTip }) {
  const { aiLoading, aiDownloadProgress } = useStore(statusStore);
  const known = typeof aiDownloadProgress === 'number';
  return (
    <>
      {aiLoading && (
        <Dialog title="AI 模型加载中..." sign="🤖" width={360} className="ai-loading">
          <p>{known ? `正在下载 AI 模型 ${aiDownloadProgress}%` : '使用AI功能需要加载模型资料，预计需要5-8分钟，请稍候'}</p>
          <ProgressBar fraction={known ? aiDownloadProgress / 100 : null} />
          <div className="modal-actions">
            <button className="btn" onClick={() => statusStore.setAiLoading(false)}>后台加载</button>
          </div>
        </Dialog>
      )}
      {failedTip && (
        <div className="toast-tip" role="status">
          <span>⚠️</span> AI 模型加载失败，请稍后重试
        </div>
      )}
    </>
  );
}
