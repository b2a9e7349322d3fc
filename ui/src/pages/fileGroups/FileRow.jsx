import { formatSize, typeSign } from './format.js';

// One file as a row: type sign, name (cut with an ellipsis) and size.
export default function FileRow({ file, dimmed = false, onOpen, onMenu }) {
  return (
    <div
      className={dimmed ? 'file-row dimmed' : 'file-row'}
      data-path={file.file_path}
      onClick={() => onOpen?.(file)}
      onContextMenu={(e) => onMenu?.(e, file)}
    >
      <span className="file-row-sign">{typeSign(file.file_type)}</span>
      <span className="file-row-name" title={file.file_name}>
        {file.file_name}
      </span>
      <span className="file-row-size">{formatSize(file.file_size)}</span>
    </div>
  );
}
