// The home page's two dialogs: the consent to automatic scanning and the scan progress.
import Dialog from '../../components/Dialog.jsx';
import { ProgressBar } from '../../frame/AiLoadingNotice.jsx';
import { withSeparators } from '../formats.js';

export function ConsentDialog({ drives, onToggle, onDecline, onAgree }) {
  return (
    <Dialog title="提示" width={420} className="consent-dialog">
      <p>是否启动本地磁盘的扫描索引，以更新个人数字资产数据。</p>
      <div className="consent-drives">
        {drives.map((d, n) => (
          <label key={n} className="consent-drive">
            <input type="checkbox" checked={d.selected} onChange={() => onToggle(n)} />
            <span>{'💾 ' + d.letter + (d.label ? ' — ' + d.label : '')}</span>
            <small className="consent-drive-type">{'(' + d.drive_type + ')'}</small>
          </label>
        ))}
      </div>
      <p className="consent-footer">扫描仅在本地完成，不上传任何资料。</p>
      <div className="modal-actions">
        <button className="btn" onClick={onDecline}>暂不开启</button>
        <button className="btn btn-green" onClick={onAgree}>同意并开始扫描</button>
      </div>
    </Dialog>
  );
}

function TaskBox({ task }) {
  return (
    <div className={'scan-task scan-task-' + task.status} data-task={task.id}>
      {task.status === 'running' && (
        <>
          <div className="scan-task-phase">{task.phase}</div>
          <ProgressBar fraction={task.total > 0 ? task.current / task.total : null} />
        </>
      )}
      {task.status === 'done' && task.resultCount > 0 && (
        <div className="scan-task-result">{'共索引 ' + withSeparators(task.resultCount) + ' 个文件'}</div>
      )}
      {task.status === 'error' && <div className="scan-task-message">{task.errorMsg || '未知错误'}</div>}
    </div>
  );
}

export function ScanTasksDialog({ tasks }) {
  if (tasks.length === 0) return null;
  return (
    <Dialog title="正在扫描索引" sign="🔍" width={440} className="scan-tasks-dialog">
      {tasks.map((t) => (
        <TaskBox key={t.id} task={t} />
      ))}
      <p className="scan-footnote">扫描索引全部结束后将自动刷新</p>
    </Dialog>
  );
}
