import { useEffect, useState } from 'react';
import { invoke } from '../bridge/index.js';
import { tagNotice } from '../frame/stores.js';
import { openFileMenu } from './FileMenu.jsx';
import GridThumbnail from './GridThumbnail.jsx';
import { cardGradient, fileIdOf } from './shared.js';
import { clickable } from './clickable.js';

const COLUMNS = { small: 6, medium: 5, large: 3 };

function TagBadges({ tags }) {
  if (!tags || tags.length === 0) return null;
  return (
    <div className="card-tags">
      {tags.slice(0, 3).map((t) => (
        <span key={t.id} className="card-tag" style={{ background: t.color || '#4a90d9' }}>
          {t.icon}
        </span>
      ))}
      {tags.length > 3 && (
        <span className="card-tag" style={{ background: '#888' }}>
          {'+' + (tags.length - 3)}
        </span>
      )}
    </div>
  );
}

export default function PhotoGrid({
  photos,
  density = 'medium',
  onPhotoClick,
  cloudBadge = false,
  lazyLoad = false,
  canDelete,
  onDeleted,
  showFindSimilar = true,
}) {
  // file id → tag list, filled by right-clicks, the menu's changes and the tag-change notice.
  const [tagsById, setTagsById] = useState(() => new Map());
  const setTags = (id, tags) => setTagsById((m) => new Map(m).set(String(id), tags));
  useEffect(() => tagNotice.subscribe((fileId, _tagId, _removed, tagsNow) => setTags(fileId, tagsNow)), []);

  const list = Array.isArray(photos) ? photos : [];
  if (list.length === 0) {
    return (
      <div className="photo-grid-empty">
        <div className="photo-grid-empty-sign">🖼️</div>
        <div>暂无照片</div>
      </div>
    );
  }

  const menuDeletable = (file) => {
    const mine = list.find((p) => p.file_path === file.file_path);
    if (!mine) return true;
    return canDelete ? canDelete(mine) : true;
  };
  const contextMenu = (e, file) => {
    openFileMenu(e, file, {
      canDelete: menuDeletable,
      onDeleted,
      onTagChanged: (f, _tagId, _removed, tagsNow) => setTags(fileIdOf(f), tagsNow),
      showFindSimilar,
    });
    if (file.file_id != null) {
      invoke('get_file_tags', { fileId: file.file_id }).then(
        (tags) => setTags(file.file_id, Array.isArray(tags) ? tags : []),
        () => {},
      );
    }
  };

  return (
    <div className="photo-grid" style={{ gridTemplateColumns: `repeat(${COLUMNS[density] ?? 5}, 1fr)` }}>
      {list.map((file, n) => (
        <div
          key={file.file_path ?? n}
          className="photo-card"
          data-path={file.file_path}
          style={{ background: cardGradient(n) }}
          {...clickable(() => onPhotoClick?.(file))}
          onContextMenu={(e) => contextMenu(e, file)}
        >
          <GridThumbnail path={file.file_path} name={file.file_name} lazy={lazyLoad} />
          {file.source && <span className="card-source">{file.source}</span>}
          {cloudBadge && <span className="card-cloud">☁️</span>}
          <TagBadges tags={tagsById.get(String(fileIdOf(file)))} />
        </div>
      ))}
    </div>
  );
}
