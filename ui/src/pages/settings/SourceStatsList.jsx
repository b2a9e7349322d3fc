// The expanded index statistics: drives, devices and cloud drives as the sidebar lists them, with
// "移除设备" for an external device and "清除数据" for a cloud drive that has rows.
import { useStore } from '../../frame/store.js';
import { sidebarStore } from '../../frame/stores.js';
import { withSeparators } from '../formats.js';
import { removalQuestion, statsSections } from './settingsLogic.js';

export default function SourceStatsList({ onRemove }) {
  const { sections } = useStore(sidebarStore);
  const ask = (item) => {
    if (window.confirm(removalQuestion(item))) onRemove(item.label, item.removal === 'cloud');
  };
  return (
    <div className="settings-stats">
      {statsSections(sections).map((section) => (
        <div className="settings-stats-section" key={section.title}>
          <div className="settings-stats-title">{section.title}</div>
          {section.items.map((item) => (
            <div className="settings-stats-item" key={item.id} data-item={item.id}>
              <span className="settings-stats-icon">
                {item.icon.startsWith('/') ? <img src={item.icon} alt="" width={16} height={16} /> : item.icon}
              </span>
              <span className="settings-stats-label">
                {item.label}
                {item.id === 'weiyun' && <small className="settings-soon">（待上线）</small>}
              </span>
              {typeof item.count === 'number' && (
                <span className="settings-stats-count">{withSeparators(item.count) + ' 文件'}</span>
              )}
              {item.removal && (
                <button className="btn btn-small btn-danger-outline" onClick={() => ask(item)}>
                  {item.removal === 'device' ? '移除设备' : '清除数据'}
                </button>
              )}
            </div>
          ))}
        </div>
      ))}
    </div>
  );
}
