// The event tab: one card per event cluster, or the notice that there are none.
import ThumbnailImage from '../../components/ThumbnailImage.jsx';
import { EmptyNotice } from '../fileGroups/MonthGroups.jsx';

const SIGNS = { photo: '📷', video: '🎬' };

export default function EventClusters({ clusters, loading }) {
  if (loading) return null;
  if (clusters.length === 0)
    return (
      <EmptyNotice sign="📅" title="暂无事件聚类" detail="需要先索引文件并提取 EXIF 信息（拍摄时间、GPS 位置等）" />
    );
  return (
    <div className="dedup-events">
      {clusters.map((c) => (
        <div className="dedup-event" key={c.cluster_id} data-cluster={c.cluster_id}>
          <div className="dedup-event-cover">
            {c.cover_file_path ? (
              <ThumbnailImage filePath={c.cover_file_path} className="dedup-thumb" />
            ) : (
              <span>{SIGNS[c.cluster_type] ?? '📄'}</span>
            )}
          </div>
          <div className="dedup-event-name">{c.name}</div>
          <div className="dedup-event-date">{c.date_label}</div>
          {c.location && <div className="dedup-event-place">{c.location}</div>}
        </div>
      ))}
    </div>
  );
}
