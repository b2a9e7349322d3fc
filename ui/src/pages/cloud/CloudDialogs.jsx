// The two dialogs of a cloud drive page: the index run's progress, which can be left while the run
// goes on in the background, and the prompt to paste a credential again.
import Dialog from '../../components/Dialog.jsx';
import { ProgressBar } from '../../frame/AiLoadingNotice.jsx';

export function IndexingDialog({ progress, onLeave }) {
  const total = Number(progress?.total) || 0;
  return (
    <Dialog
      title="正在索引..."
      sign="🔍"
      width={420}
      className="scan-view cloud-indexing"
      onClose={onLeave}
      closeOnBackdrop={false}
    >
      <div className="cloud-progress">
        <div className="cloud-progress-phase">{progress?.phase ?? ''}</div>
        {total > 0 && <ProgressBar fraction={Math.min(1, (Number(progress.current) || 0) / total)} />}
      </div>
      <p className="scan-footnote">索引完成后将自动刷新</p>
      <div className="modal-actions">
        <button className="btn" onClick={onLeave}>
          后台运行
        </button>
      </div>
    </Dialog>
  );
}

export function PromptDialog({ text, onClose, onRetry }) {
  return (
    <Dialog title="提示" width={380} className="cloud-prompt" onClose={onClose}>
      <p>{text}</p>
      <div className="modal-actions">
        <button className="btn" onClick={onClose}>
          关闭
        </button>
        <button className="btn btn-primary" onClick={onRetry}>
          重新验证
        </button>
      </div>
    </Dialog>
  );
}
