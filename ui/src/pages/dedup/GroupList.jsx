// The duplicate groups of the loaded page: a header per group, then one tile per file. A tile opens
// its file, its check box selects it; neither while an analysis runs.
import { clickable } from '../../components/clickable.js';
import { shownPath } from '../../components/paths.js';
import ThumbnailImage from '../../components/ThumbnailImage.jsx';
import { searchSize } from '../formats.js';

function Tile({ file, selected, running, onOpen, onToggle }) {
  return (
    <div
      className={file.is_best ? 'dedup-tile best' : 'dedup-tile'}
      data-id={file.file_id}
      title={shownPath(file.file_path)}
      {...clickable(() => onOpen(file), { disabled: running })}
    >
      <div className="dedup-tile-thumb">
        <ThumbnailImage
          filePath={file.file_path}
          className="dedup-thumb"
          fallback={file.file_type === 'video' ? '🎬' : file.file_type === 'image' ? '🖼️' : '📄'}
        />
      </div>
      <label className="dedup-tile-check" onClick={(e) => e.stopPropagation()} onKeyDown={(e) => e.stopPropagation()}>
        <input
          type="checkbox"
          aria-label={'选择 ' + file.file_name}
          checked={selected}
          disabled={running}
          onChange={() => onToggle(file.file_id)}
        />
      </label>
      <div className="dedup-tile-info">
        <span className={file.is_best ? 'dedup-mark best' : 'dedup-mark'}>{file.is_best ? '最佳' : '副本'}</span>
        <span className="dedup-tile-size">{searchSize(file.file_size)}</span>
      </div>
      <div className="dedup-tile-source">{file.source}</div>
    </div>
  );
}

export default function GroupList({ groups, selected, running, onOpen, onToggle }) {
  return (
    <div className="dedup-groups">
      {groups.map((g) => {
        const best = g.files.filter((f) => f.is_best).length;
        return (
          <section className="dedup-group" key={g.group_id} data-group={g.group_id}>
            <div className="dedup-group-head">
              <span>🔄</span>
              <span className="dedup-group-reason">{g.match_reason}</span>
              <span className="dedup-group-count">
                {best + ' 原件 + ' + (g.files.length - best) + ' 副本 · ' + searchSize(g.total_size_bytes)}
              </span>
            </div>
            <div className="dedup-tiles">
              {g.files.map((f) => (
                <Tile
                  key={f.file_id}
                  file={f}
                  selected={selected.has(f.file_id)}
                  running={running}
                  onOpen={onOpen}
                  onToggle={onToggle}
                />
              ))}
            </div>
          </section>
        );
      })}
    </div>
  );
}
