import { useEffect, useState } from 'react';
import { useNavigate } from 'react-router-dom';
import { invoke } from '../bridge/index.js';
import { createStore, useStore } from '../frame/store.js';
import { sidebarStore, tagNotice } from '../frame/stores.js';
import TagPicker from './TagPicker.jsx';
import { previewAddress } from './openFile.js';
import { NEW_TAG_COLOR, deleteQuestion, fileIdOf } from './shared.js';

// The one file context menu of the page. openFileMenu(event, file, options) opens it at the
// pointer; options: canDelete(file), onDeleted(file, tagIds), onTagChanged(file, tagId, removed,
// tagsNow), showFindSimilar (default true).
const menuStore = createStore({ menu: null });
let opened = 0;

export function openFileMenu(event, file, options = {}) {
  event.preventDefault();
  const x = event.pageX;
  const y = event.pageY;
  menuStore.set({ menu: null });
  const serial = ++opened;
  requestAnimationFrame(() => {
    if (serial === opened) menuStore.set({ menu: { file, x, y, options, serial } });
  });
}

export function closeFileMenu() {
  opened++;
  menuStore.set({ menu: null });
}

const asList = (v) => (Array.isArray(v) ? v : []);

function FileMenu({ menu }) {
  const navigate = useNavigate();
  const { file, x, y, options } = menu;
  const fileId = fileIdOf(file);
  const [fileTags, setFileTags] = useState([]);
  const [allTags, setAllTags] = useState([]);
  const [submenu, setSubmenu] = useState(false);

  useEffect(() => {
    invoke('get_file_tags', { fileId }).then(
      (t) => setFileTags(asList(t).map((tag) => tag.id)),
      () => setFileTags([]),
    );
    invoke('get_tags').then(
      (t) => setAllTags(asList(t)),
      () => setAllTags([]),
    );
    const close = () => closeFileMenu();
    document.addEventListener('mousedown', close);
    return () => document.removeEventListener('mousedown', close);
  }, [fileId]);

  // Near the window's right or bottom edge the tag submenu opens to the left or upwards.
  const submenuClass = [
    'context-submenu',
    x + 160 + 220 > window.innerWidth && 'to-left',
    y + 320 > window.innerHeight && 'to-up',
  ]
    .filter(Boolean)
    .join(' ');
  const type = file.file_type;
  const isPicture = type === 'image' || !type;
  const findSimilar = (options.showFindSimilar ?? true) && isPicture;
  const deletable = options.canDelete ? options.canDelete(file) : true;

  const toggle = (tagId, wasOn) => {
    closeFileMenu();
    const command = wasOn ? 'remove_tag_from_file' : 'add_tag_to_file';
    invoke(command, { filePath: file.file_path, tagId }).then(
      () => {
        const ids = wasOn ? fileTags.filter((id) => String(id) !== String(tagId)) : [...fileTags, tagId];
        const keep = new Set(ids.map(String));
        const tagsNow = allTags.filter((t) => keep.has(String(t.id)));
        sidebarStore.adjustCounts('', [tagId], wasOn ? -1 : 1);
        options.onTagChanged?.(file, tagId, wasOn, tagsNow);
        tagNotice.notify(fileId, tagId, wasOn, tagsNow, file);
      },
      () => {},
    );
  };

  const createTag = async (name, icon) => {
    try {
      await invoke('create_tag', { name, icon, color: NEW_TAG_COLOR });
      setAllTags(asList(await invoke('get_tags')));
    } catch {
      // silent, as every failure of the menu except deletion
    }
    sidebarStore.refreshTags();
  };

  const preview = () => {
    closeFileMenu();
    if (type === 'image' || type === 'video') navigate(previewAddress(file.file_path));
    else invoke('open_in_system_player', { filePath: file.file_path }).catch(() => {});
  };

  const remove = async () => {
    closeFileMenu();
    if (!window.confirm(deleteQuestion(file.file_name, file.source))) return;
    try {
      await invoke('delete_file', { filePath: file.file_path, permanent: false });
    } catch (err) {
      window.alert(String(err));
      return;
    }
    options.onDeleted?.(file, fileTags);
    for (const tagId of fileTags) tagNotice.notify(fileId, tagId, true, [], null);
  };

  const entry = (fn) => ({
    onMouseDown: (e) => e.stopPropagation(),
    onClick: fn,
  });

  return (
    <div
      className="context-menu"
      style={{ left: x, top: y }}
      onMouseDown={(e) => e.stopPropagation()}
      onContextMenu={(e) => e.preventDefault()}
    >
      <div
        className="context-menu-item has-submenu"
        onMouseEnter={() => setSubmenu(true)}
        onMouseLeave={() => setSubmenu(false)}
        {...entry(() => setSubmenu((s) => !s))}
      >
        <span>🏷️ 标签 </span>
        <span className="submenu-arrow">▶</span>
        {submenu && (
          <div className={submenuClass} onClick={(e) => e.stopPropagation()}>
            <TagPicker allTags={allTags} fileTags={fileTags} onToggle={toggle} onCreateTag={createTag} />
          </div>
        )}
      </div>
      <div className="menu-separator" />
      {findSimilar ? (
        <div
          className="context-menu-item"
          {...entry(() => {
            closeFileMenu();
            navigate(previewAddress(file.file_path, '&similar=1'));
          })}
        >
          🔍 找相似的
        </div>
      ) : (
        <div className="context-menu-item" {...entry(preview)}>
          🔍 预览
        </div>
      )}
      {deletable && (
        <>
          <div className="menu-separator" />
          <div className="context-menu-item danger" {...entry(remove)}>
            🗑️ 删除文件
          </div>
        </>
      )}
    </div>
  );
}

export default function FileMenuHost() {
  const { menu } = useStore(menuStore);
  return menu ? <FileMenu key={menu.serial} menu={menu} /> : null;
}
