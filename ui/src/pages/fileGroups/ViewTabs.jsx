// The tabs that switch a file list between its views; `tabs` holds [view, label] pairs.
export const TIMELINE_TAB = ['timeline', '📅 时间线'];
export const FOLDER_TAB = ['folder', '📁 文件夹'];

export default function ViewTabs({ tabs, view, onView }) {
  return (
    <div className="view-tabs">
      {tabs.map(([key, label]) => (
        <button key={key} className={view === key ? 'chip active' : 'chip'} onClick={() => onView(key)}>
          {label}
        </button>
      ))}
    </div>
  );
}
