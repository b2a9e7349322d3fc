// Tag management: every tag as a card with its file count; create, edit and delete tags.
import { useEffect, useRef, useState } from 'react';
import { useNavigate, useSearchParams } from 'react-router-dom';
import { invoke, listen } from '../bridge/index.js';
import { usePageHeader } from '../frame/page.js';
import { clickable } from '../components/clickable.js';
import Dialog from '../components/Dialog.jsx';
import { sidebarStore } from '../frame/stores.js';
import { withSeparators } from './formats.js';
import TagStyleChoices from './tags/TagStyleChoices.jsx';
import './tags/tags.css';

const NEW_FORM = { name: '', icon: '📌', color: '#4a90d9' };

export default function TagsPage() {
  const navigate = useNavigate();
  const [params] = useSearchParams();
  const [tags, setTags] = useState([]);
  const [formOpen, setFormOpen] = useState(() => params.get('new') === '1');
  const [form, setForm] = useState(NEW_FORM);
  const [editing, setEditing] = useState(null);
  const [deleting, setDeleting] = useState(null);
  // One change at a time: a second Enter or click while a command runs sends nothing.
  const busy = useRef(false);
  const nameField = useRef(null);

  const reload = () =>
    invoke('get_tags').then(
      (list) => setTags(Array.isArray(list) ? list : []),
      () => setTags([]),
    );

  useEffect(() => {
    reload();
    return listen('source:data-cleared', () => reload());
  }, []);

  useEffect(() => {
    if (formOpen) nameField.current?.focus();
  }, [formOpen]);

  usePageHeader({
    title: '🏷️ 标签管理',
    backTo: '返回首页',
    onBack: () => navigate('/'),
    rightInfo: '共 ' + tags.length + ' 个标签',
  });

  // Runs a change; on success the list and the sidebar reload, on failure the back end's text shows.
  const change = async (command, args, done) => {
    if (busy.current) return;
    busy.current = true;
    try {
      await invoke(command, args);
    } catch (err) {
      window.alert(String(err));
      return;
    } finally {
      busy.current = false;
    }
    done();
    reload();
    sidebarStore.refresh();
  };

  const create = () => {
    const name = form.name.trim();
    if (!name) return;
    change('create_tag', { name, icon: form.icon, color: form.color }, () => {
      setFormOpen(false);
      setForm(NEW_FORM);
    });
  };

  const save = () => {
    const name = editing.name.trim();
    if (!name) return;
    change('update_tag', { id: editing.id, name, icon: editing.icon, color: editing.color }, () => setEditing(null));
  };

  const confirmDelete = () => change('delete_tag', { id: deleting.id }, () => setDeleting(null));

  return (
    <section className="page tags-page">
      <div className="tag-cards">
        {tags.map((t) => (
          <div key={t.id} className="tag-card" data-tag={t.id} style={{ borderLeftColor: t.color }}>
            <button
              className="tag-card-edit"
              title="编辑"
              onClick={() => setEditing({ id: t.id, name: t.name, icon: t.icon, color: t.color })}
            >
              ⋯
            </button>
            <div className="tag-card-icon">{t.icon}</div>
            <div className="tag-card-name">{t.name}</div>
            <div className="tag-card-count">{withSeparators(t.count) + ' 项'}</div>
          </div>
        ))}
        {!formOpen ? (
          <div className="tag-add-card" {...clickable(() => setFormOpen(true))}>
            <span>＋</span>
            <span>新建标签</span>
          </div>
        ) : (
          <div className="tag-form">
            <TagStyleChoices
              icon={form.icon}
              color={form.color}
              onIcon={(icon) => setForm((f) => ({ ...f, icon }))}
              onColor={(color) => setForm((f) => ({ ...f, color }))}
            />
            <input
              ref={nameField}
              className="tag-form-name"
              placeholder="标签名称"
              value={form.name}
              onChange={(e) => setForm((f) => ({ ...f, name: e.target.value }))}
              onKeyDown={(e) => e.key === 'Enter' && create()}
            />
            <div className="modal-actions">
              <button className="btn" onClick={() => setFormOpen(false)}>
                取消
              </button>
              <button className="btn btn-primary" onClick={create}>
                创建
              </button>
            </div>
          </div>
        )}
      </div>
      {editing && (
        <Dialog title="编辑标签" width={380} onClose={() => setEditing(null)}>
          <TagStyleChoices
            centred
            icon={editing.icon}
            color={editing.color}
            onIcon={(icon) => setEditing((t) => ({ ...t, icon }))}
            onColor={(color) => setEditing((t) => ({ ...t, color }))}
          />
          <input
            data-autofocus
            className="tag-form-name"
            placeholder="标签名称"
            value={editing.name}
            onChange={(e) => setEditing((t) => ({ ...t, name: e.target.value }))}
          />
          <div className="modal-actions">
            <button className="btn" onClick={() => setEditing(null)}>
              取消
            </button>
            <button
              className="btn btn-danger"
              onClick={() => {
                setDeleting(tags.find((t) => t.id === editing.id) ?? editing);
                setEditing(null);
              }}
            >
              删除标签
            </button>
            <button className="btn btn-blue" onClick={save}>
              保存
            </button>
          </div>
        </Dialog>
      )}
      {deleting && (
        <Dialog title="删除标签" width={380} onClose={() => setDeleting(null)}>
          <p>
            {'确定要删除标签 '}
            <b>{deleting.icon + ' ' + deleting.name}</b>
            {' 吗？'}
          </p>
          <p className="tag-delete-warning">此操作将清除所有文件上该标签的关联，不可撤销。</p>
          <div className="modal-actions">
            <button className="btn" onClick={() => setDeleting(null)}>
              取消
            </button>
            <button className="btn btn-danger" onClick={confirmDelete}>
              确认删除
            </button>
          </div>
        </Dialog>
      )}
    </section>
  );
}
