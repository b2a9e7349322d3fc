import { useMemo } from 'react';
import PhotoGrid from '../../components/PhotoGrid.jsx';
import FileRow from './FileRow.jsx';
import { groupByMonth } from './format.js';
import './fileGroups.css';

// Files by month: a sticky heading per month, its pictures, videos and audio in a photo grid and
// its other files as rows below.
export default function MonthGroups({
  files,
  density,
  onPhotoClick,
  lazyLoad,
  canDelete,
  onDeleted,
  onRowOpen,
  onRowMenu,
  dimmed,
}) {
  const groups = useMemo(() => groupByMonth(files), [files]);
  return (
    <div className="month-groups">
      {groups.map(({ label, media, others }) => (
        <section className="month-group" key={label} data-month={label}>
          <h3 className="month-heading">{label}</h3>
          {media.length > 0 && (
            <PhotoGrid
              photos={media}
              density={density}
              onPhotoClick={onPhotoClick}
              lazyLoad={lazyLoad}
              canDelete={canDelete}
              onDeleted={onDeleted}
            />
          )}
          {others.length > 0 && (
            <div className="file-rows" style={media.length > 0 ? { marginTop: 8 } : undefined}>
              {others.map((f) => (
                <FileRow key={f.file_path} file={f} dimmed={dimmed} onOpen={onRowOpen} onMenu={onRowMenu} />
              ))}
            </div>
          )}
        </section>
      ))}
    </div>
  );
}

// A centred notice: a sign over one or two lines.
export function EmptyNotice({ sign, title, detail }) {
  return (
    <div className="empty-notice">
      <div className="empty-notice-sign">{sign}</div>
      <div className="empty-notice-title">{title}</div>
      {detail && <div className="empty-notice-detail">{detail}</div>}
    </div>
  );
}
