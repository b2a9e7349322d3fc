// The bar over the preview and the find-similar view: the close button and the title.
export default function PreviewTopbar({ title, onClose }) {
  return (
    <div className="preview-topbar">
      <button className="preview-close" onClick={onClose}>
        ✕ 关闭
      </button>
      <div className="preview-title">{title}</div>
    </div>
  );
}
