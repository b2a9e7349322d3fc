// The counts row of a source's files (drive, phone or cloud drive): one cell per file type and the
// total size; "..." until the statistics are in.
import { searchSize, withSeparators } from '../formats.js';

const CELLS = [
  ['image_count', '📷', ' 照片'],
  ['document_count', '📄', ' 文档'],
  ['video_count', '🎬', ' 视频'],
  ['audio_count', '🎧', ' 音频'],
  ['software_count', '💻', ' 软件资料'],
  ['other_count', '📋', ' 其他'],
];

export default function SourceCounts({ stats }) {
  return (
    <div className="source-counts">
      {CELLS.map(([key, sign, label]) => (
        <div className="count-cell" key={key} data-count={key}>
          <div className="count-value">{stats ? withSeparators(stats[key]) : '...'}</div>
          <div className="count-label">
            {sign}
            {label}
          </div>
        </div>
      ))}
      <div className="count-cell" data-count="total_size">
        <div className="count-value">{stats ? searchSize(stats.total_size) : '...'}</div>
        <div className="count-label">总大小</div>
      </div>
    </div>
  );
}
