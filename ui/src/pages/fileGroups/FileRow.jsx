import { searchSize } from '../formats.js';
import { typeSign } from './format.js';
import { clickable } from '../../components/clickable.js';

// One file as a row: type sign, name (cut with an ellipsis) and size.
export default function FileRow({ file, dimmed = false, onOpen, onMenu }) {
  return (
    <div
      className={dimmed ? 'file-row dimmed' : 'file-row'}
      data-path={file.file_path}
      {...clickable(() => onOpen?.(file))}
      onContextMenu={(e) => onMenu?.(e, file)}
    >
      <span className="file-row-sign">{typeSign(file.file_type)}</span>
      <span className="file-row-name" title={file.file_name}>
        {file.file_name}
      </span>
      <span className="file-row-size">{searchSize(file.file_size)}</span>
    </div>
  );
}
