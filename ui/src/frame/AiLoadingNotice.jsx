import { useEffect, useState } from 'react';
import { invoke } from '../bridge/index.js';
import Dialog from '../components/Dialog.jsx';
import { useStore } from './store.js';
import { statusStore } from './stores.js';

export function ProgressBar({ fraction }) {
  const known = typeof fraction === 'number' && Number.isFinite(fraction);
  return (
    <div className={known ? 'progress-bar' : 'progress-bar indeterminate'}>
      <div
        className="progress-fill"
        style={known ? { width: `${Math.min(100, Math.max(0, fraction * 100))}%` } : undefined}
      />
    </div>
  );
}

// Where the models go: the data directory's "models" folder (as the README says, data/models/).
function useModelsFolder(wanted) {
  const [folder, setFolder] = useState('data/models/');
  useEffect(() => {
    if (!wanted) return;
    invoke('get_storage_path').then(
      (dir) => typeof dir === 'string' && dir && setFolder(dir.replace(/\/+$/, '') + '/models/'),
      () => {},
    );
  }, [wanted]);
  return folder;
}

export default function AiLoadingNotice({ failedTip }) {
  const { aiLoading, aiDownloadProgress, aiFailed } = useStore(statusStore);
  const known = typeof aiDownloadProgress === 'number';
  const folder = useModelsFolder(aiLoading && aiFailed);
  return (
    <>
      {aiLoading && aiFailed && (
        <Dialog title="AI 模型未就绪" sign="⚠️" width={400} className="ai-loading ai-missing">
          <p>图片内容搜索需要的 AI 模型文件缺失，且未能下载（没有网络，或下载服务不可用）。</p>
          <p>
            把四个模型文件放进 <code className="ai-models-folder">{folder}</code> 文件夹，或连上网络；下次使用 AI
            功能时会重新加载。
          </p>
          <p className="ai-missing-note">文件名搜索、时间线和其他去重功能不需要这些模型。</p>
          <div className="modal-actions">
            <button className="btn" onClick={() => statusStore.setAiLoading(false)}>
              知道了
            </button>
          </div>
        </Dialog>
      )}
      {aiLoading && !aiFailed && (
        <Dialog title="AI 模型加载中..." sign="🤖" width={360} className="ai-loading">
          <p>
            {known ? `正在下载 AI 模型 ${aiDownloadProgress}%` : '使用AI功能需要加载模型资料，预计需要5-8分钟，请稍候'}
          </p>
          <ProgressBar fraction={known ? aiDownloadProgress / 100 : null} />
          <div className="modal-actions">
            <button className="btn" onClick={() => statusStore.setAiLoading(false)}>
              后台加载
            </button>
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
