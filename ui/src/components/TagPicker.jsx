import { useEffect, useRef, useState } from 'react';
import { TAG_ICONS } from './shared.js';

// Every press is taken on mouse-down with its default suppressed: the name field keeps its focus
// and the surrounding menu stays open.
const press = (fn) => ({
  onMouseDown: (e) => {
    e.preventDefault();
    e.stopPropagation();
    fn();
  },
});

export default function TagPicker({ allTags, fileTags, onToggle, onCreateTag }) {
  const [creating, setCreating] = useState(false);
  const [name, setName] = useState('');
  const [icon, setIcon] = useState(TAG_ICONS[0]);
  const field = useRef(null);
  useEffect(() => {
    if (creating) field.current?.focus({ preventScroll: true });
  }, [creating]);

  const create = async () => {
    const trimmed = name.trim();
    if (!trimmed) return;
    await onCreateTag(trimmed, icon);
    setCreating(false);
    setName('');
    setIcon(TAG_ICONS[0]);
  };
  const has = new Set(fileTags.map(String));

  return (
    <div className="tag-picker" onMouseDown={(e) => e.stopPropagation()}>
      {allTags.length === 0 && <div className="tag-picker-empty">暂无标签</div>}
      {allTags.map((tag) => {
        const on = has.has(String(tag.id));
        return (
          <div className="tag-picker-row" key={tag.id} {...press(() => onToggle(tag.id, on))}>
            <span className="tag-check">{on ? '✓' : ''}</span>
            <span>{tag.icon}</span>
            <span>{tag.name}</span>
          </div>
        );
      })}
      <div className="menu-separator" />
      {!creating ? (
        <div className="tag-picker-row tag-picker-new" {...press(() => setCreating(true))}>
          ＋ 新增标签
        </div>
      ) : (
        <div className="tag-picker-form">
          <div className="tag-icon-choices">
            {TAG_ICONS.map((choice) => (
              <span
                key={choice}
                className={choice === icon ? 'tag-icon chosen' : 'tag-icon'}
                {...press(() => setIcon(choice))}
              >
                {choice}
              </span>
            ))}
          </div>
          <input
            ref={field}
            className="tag-name-input"
            placeholder="标签名称"
            value={name}
            onChange={(e) => setName(e.target.value)}
            onKeyDown={(e) => e.key === 'Enter' && create()}
            onMouseDown={(e) => e.stopPropagation()}
          />
          <div className="tag-picker-buttons">
            <button className="btn btn-small" {...press(() => setCreating(false))}>
              取消
            </button>
            <button className="btn btn-small btn-primary" {...press(create)}>
              创建
            </button>
          </div>
        </div>
      )}
    </div>
  );
}
