// The confirmation of a deletion: where the files come from, how many and how much, and whether they
// go to the recycle bin (the default) or for good. On a likeness tab it says the files are only
// alike, names the layer, and deleting them for good (or from a phone, which has no recycle bin)
// takes a second confirmation.
import { useState } from 'react';
import Dialog from '../../components/Dialog.jsx';
import { confirmSize } from '../formats.js';
import { LAYERS } from './dedupLogic.js';

const isPhone = (f) => String(f.source ?? '').startsWith('手机-');

export default function ConfirmDeletion({ files, layer = 'sha256', trashLocation, onConfirm, onCancel }) {
  const [mode, setMode] = useState('recycle');
  const [second, setSecond] = useState(false);
  const sources = [...new Set(files.map((f) => f.source))];
  const bytes = files.reduce((n, f) => n + (Number(f.file_size) || 0), 0);
  const alike = layer !== 'sha256';
  const layerName = LAYERS.find((l) => l.key === layer)?.label ?? layer;
  const unrecoverable = mode === 'permanent' || files.some(isPhone);
  const confirm = () => {
    if (alike && unrecoverable && !second) setSecond(true);
    else onConfirm(mode, { notIdenticalConfirmed: alike && unrecoverable });
  };
  if (second)
    return (
      <Dialog title="再次确认" sign="⚠️" width={460} className="dedup-confirm dedup-confirm-second" onClose={onCancel}>
        <p className="dedup-alike-warning">
          {'这些文件与保留的文件只是相似（' +
            layerName +
            '），并非完全相同。' +
            (mode === 'permanent' ? '永久删除' : '手机文件删除') +
            '后无法恢复，其中独有的内容将会丢失。'}
        </p>
        <div className="modal-actions">
          <button className="btn btn-delete" onClick={confirm}>
            仍要删除
          </button>
          <button className="btn" data-autofocus onClick={onCancel}>
            取消
          </button>
        </div>
      </Dialog>
    );
  return (
    <Dialog title="确认删除" sign="⚠️" width={460} className="dedup-confirm" onClose={onCancel}>
      {alike && (
        <p className="dedup-alike-warning">
          {'「' + layerName + '」中的文件只是相似，并非完全相同：请确认要删除的文件没有保留价值。'}
        </p>
      )}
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
            <input
              type="radio"
              name="dedup-mode"
              checked={mode === key}
              data-autofocus={mode === key ? true : undefined}
              onChange={() => setMode(key)}
            />
            <span>{sign}</span>
            <span className="dedup-mode-name">{name}</span>
            <small>{note}</small>
          </label>
        ))}
      </div>
      <p className="dedup-mode-hint">
        {mode === 'recycle'
          ? '本机和U盘/移动硬盘的文件将移入各自的' +
            trashLocation +
            '，可以恢复；手机没有' +
            trashLocation +
            '，手机文件将直接删除。'
          : '文件将被彻底删除，不可恢复。请确认所有文件均无保留价值。'}
      </p>
      <div className="modal-actions">
        <button className="btn btn-delete" onClick={confirm}>
          确认删除
        </button>
        <button className="btn" onClick={onCancel}>
          取消
        </button>
      </div>
    </Dialog>
  );
}
