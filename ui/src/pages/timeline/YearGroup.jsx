// One year of the timeline: a row of picture and video tiles, then a list of the other files.
import { shownPath } from '../../components/paths.js';
import ThumbnailImage from '../../components/ThumbnailImage.jsx';
import { timelineSize } from '../formats.js';
import { isTileFile } from './timelineLogic.js';
import { clickable } from '../../components/clickable.js';

export default function YearGroup({ year, files, unit, onOpenTile, onOpenFile }) {
  const tiles = files.filter(isTileFile);
  const others = files.filter((f) => !isTileFile(f));
  return (
    <section className="year-group" data-year={year}>
      <div className="year-group-head">
        <span className="year-dot" />
        <span className="year-group-label">{year + '年 '}</span>
        <small className="year-group-count">{files.length + ' ' + unit}</small>
      </div>
      {tiles.length > 0 && (
        <div className="timeline-tiles">
          {tiles.map((f) => (
            <div key={f.id ?? f.file_path} className="timeline-tile" data-id={f.id} {...clickable(() => onOpenTile(f))}>
              <div className="timeline-tile-thumb">
                <ThumbnailImage
                  filePath={f.file_path}
                  className="timeline-tile-img"
                  fallback={f.file_type === 'video' ? '🎬' : '🖼️'}
                />
                {f.file_type === 'video' && <span className="timeline-play">▶</span>}
              </div>
              <div className="timeline-tile-path start-elided" title={shownPath(f.file_path)}>
                <span>{shownPath(f.file_path)}</span>
              </div>
            </div>
          ))}
        </div>
      )}
      {others.length > 0 && (
        <div className="timeline-files">
          {others.map((f) => (
            <div key={f.id ?? f.file_path} className="timeline-file" data-id={f.id} {...clickable(() => onOpenFile(f))}>
              <span className="timeline-file-sign">{f.file_type === 'audio' ? '🎧' : '📄'}</span>
              <span className="timeline-file-name">{f.file_name}</span>
              <span className="timeline-file-path start-elided" title={shownPath(f.file_path)}>
                <span>{shownPath(f.file_path)}</span>
              </span>
              <span className="timeline-file-size">{timelineSize(f.file_size)}</span>
            </div>
          ))}
        </div>
      )}
    </section>
  );
}
