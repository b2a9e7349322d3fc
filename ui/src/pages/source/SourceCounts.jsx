// The counts row of a source's files (drive, phone or cloud drive): one cell per file type and the
// total size; "..." until the statistics are in.
import StatCard from '../../components/StatCard.jsx';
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
        <StatCard
          kind="count-cell"
          part="count"
          key={key}
          data-count={key}
          value={stats ? withSeparators(stats[key]) : '...'}
          label={sign + label}
        />
      ))}
      <StatCard
        kind="count-cell"
        part="count"
        data-count="total_size"
        value={stats ? searchSize(stats.total_size) : '...'}
        label="总大小"
      />
    </div>
  );
}
