import { useLocation, useNavigate } from 'react-router-dom';
import { useStore } from './store.js';
import { sidebarStore } from './stores.js';
import { activeItemId, itemTarget, markActive } from './sidebarSections.js';
import { clickable } from '../components/clickable.js';
import { withSeparators } from '../pages/formats.js';

const countText = (n) => withSeparators(n);

function SidebarItem({ item, onOpen }) {
  const classes = ['sidebar-item', item.active && 'active', item.locked && 'locked', item.offline && 'offline'];
  return (
    <div className={classes.filter(Boolean).join(' ')} data-item={item.id} {...clickable(() => onOpen(item))}>
      <span className="sidebar-icon">
        {item.icon.startsWith('/') ? <img src={item.icon} alt="" /> : item.icon}
      </span>
      <span className={item.id.startsWith('phone-') ? 'sidebar-label phone-label' : 'sidebar-label'}>
        {item.label}
        {item.id === 'weiyun' && <span className="sidebar-soon">（待上线）</span>}
      </span>
      {item.offline && <span className="sidebar-offline">离线</span>}
      {!item.locked && typeof item.count === 'number' && <span className="sidebar-count">{countText(item.count)}</span>}
      {!item.offline && item.id !== 'settings' && <span className={item.active ? 'pulse lit' : 'pulse'} />}
    </div>
  );
}

export default function SourceSidebar() {
  const { sections } = useStore(sidebarStore);
  const { pathname } = useLocation();
  const navigate = useNavigate();
  const open = (item) => {
    const target = itemTarget(item);
    if (target) navigate(target);
  };
  const shown = markActive(sections, activeItemId(pathname));
  return (
    <nav className="source-sidebar">
      {shown.map((section, n) => (
        <div className="sidebar-section" key={section.title}>
          {n > 0 && <div className="sidebar-divider" />}
          <div className="sidebar-section-title">
            <span>{section.title}</span>
            {section.action && (
              <button className="sidebar-title-action" onClick={() => open({ id: section.action.itemId, label: '' })}>
                {section.action.label}
              </button>
            )}
          </div>
          {section.items.map((item) => (
            <SidebarItem key={item.id} item={item} onOpen={open} />
          ))}
        </div>
      ))}
    </nav>
  );
}
