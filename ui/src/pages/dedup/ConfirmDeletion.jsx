// The confirmation of a deletion: where the files come from, how many and how much, and whether they
// go to the recycle bin (the default) or for good.
import { useState } from 'react';
import Dialog from '../../components/Dialog.jsx';
import { confirmSize } from '../formats.js';

export default function ConfirmDeletion({ files, trashLocation, onConfirm, onCancel }) {
  const [mode, setMode] = useState('recycle');
  const sources = [...new Set(files.map((f) => f.source))];
  const bytes = files.reduce((n, f) => n + (Number(f.file_size) || 0), 0);
  return (
    <Dialog title="确认删除" sign="⚠️" width={460} className="dedup-confirm" onClose={onCancel}>
      <p>{'本次删除的文件来自：' + sources.join('、') + '。'}</p>
      <p>
        {'共选择删除 ' + files.length + ' 个文件，预计释放'} <b>{confirmSize(bytes)}</b>
        {'。'}
      </p>
      <div className="dedup-modes" role="radiogroup" aria-label="选择删除方式：">
        <div className="dedup-modes-title">选择删除方式：</div>
        {[
          ['recycle', '♻️', '移至回收站', '误删可恢复，推荐使用'],
          ['permanent', '⚠️', '永久删除', '无法恢复，请谨慎操作'],
        ].map(([key, sign, name, note]) => (
          <label key={key} className={mode === key ? 'dedup-mode chosen' : 'dedup-mode'} data-mode={key}>
            <input type="radio" name="dedup-mode" checked={mode === key} data-autofocus={mode === key ? true : undefined} onChange={() => setMode(key)} />
            <span>{sign}</span>
            <span className="dedup-mode-name">{name}</span>
            <small>{note}</small>
          </label>
        ))}
      </div>
      <p className="dedup-mode-hint">
        {mode === 'recycle'
          ? '本地磁盘文件将移入' + trashLocation + '；U盘/移动硬盘、手机文件将直接删除。'
          : '文件将被彻底删除，不可恢复。请确认所有文件均无保留价值。'}
      </p>
      <div className="modal-actions">
        <button className="btn btn-delete" onClick={() => onConfirm(mode)}>
          确认删除
        </button>
        <button className="btn" onClick={onCancel}>
          取消
        </button>
      </div>
    </Dialog>
  );
}
