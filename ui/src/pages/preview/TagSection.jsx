import { useState } from 'react';
import { invoke } from '../../bridge/index.js';
import TagPicker from '../../components/TagPicker.jsx';
import { NEW_TAG_COLOR } from '../../components/shared.js';
import { sidebarStore, tagNotice } from '../../frame/stores.js';

// The file's tags as chips, each removable, and the picker that adds or removes tags. Every change
// moves that tag's sidebar count and tells the other pages through the tag-change notice.
export default function TagSection({ path, detail, fileTags, allTags, onTags, onAllTags }) {
  const [pickerOpen, setPickerOpen] = useState(false);

  const changed = (tagId, removed, tagsNow) => {
    onTags(tagsNow);
    sidebarStore.adjustCounts('', [tagId], removed ? -1 : 1);
    const file = detail && {
      id: detail.file_id,
      file_path: detail.file_path,
      file_name: detail.file_name,
      file_size: detail.file_size,
      file_type: detail.file_type,
      source: detail.source,
      modified_at: detail.modified_at,
    };
    tagNotice.notify(detail?.file_id ?? 0, tagId, removed, tagsNow, file);
  };

  const remove = (tagId) =>
    invoke('remove_tag_from_file', { filePath: path, tagId }).then(
      () => changed(tagId, true, fileTags.filter((t) => t.id !== tagId)),
      () => {},
    );

  const toggle = (tagId, wasOn) => {
    const command = wasOn ? 'remove_tag_from_file' : 'add_tag_to_file';
    invoke(command, { filePath: path, tagId }).then(
      () => {
        const added = allTags.find((t) => t.id === tagId);
        changed(tagId, wasOn, wasOn ? fileTags.filter((t) => t.id !== tagId) : added ? [...fileTags, added] : fileTags);
        setPickerOpen(false);
      },
      () => {},
    );
  };

  const createTag = async (name, icon) => {
    try {
      await invoke('create_tag', { name, icon, color: NEW_TAG_COLOR });
      const tags = await invoke('get_tags');
      onAllTags(Array.isArray(tags) ? tags : []);
    } catch {
      // silent; the picker keeps its form
    }
    sidebarStore.refreshTags();
  };

  return (
    <div className="info-section tag-section">
      <h4 className="info-heading">
        <span>🏷️</span> 标签
      </h4>
      <div className="tag-chips">
        {fileTags.map((t) => {
          const color = t.color || NEW_TAG_COLOR;
          return (
            <span key={t.id} className="tag-chip" data-tag={t.id} style={{ borderColor: color }}>
              <span className="tag-chip-dot" style={{ background: color }} />
              {t.icon + ' ' + t.name}
              <button className="tag-chip-remove" onClick={() => remove(t.id)}>
                ✕
              </button>
            </span>
          );
        })}
        <button className="tag-chip tag-chip-add" onClick={() => setPickerOpen((o) => !o)}>
          ＋ 添加
        </button>
      </div>
      {pickerOpen && (
        <div className="tag-picker-panel">
          <TagPicker allTags={allTags} fileTags={fileTags.map((t) => t.id)} onToggle={toggle} onCreateTag={createTag} />
        </div>
      )}
    </div>
  );
}
