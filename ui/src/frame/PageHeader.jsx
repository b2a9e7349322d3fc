import { useStore } from './store.js';
import { layoutStore } from './stores.js';

export default function PageHeader() {
  const { title, backTo, rightInfo, onBack, titleAction } = useStore(layoutStore);
  return (
    <header className="titlebar">
      <div className="titlebar-left">
        {backTo != null && (
          <button className="titlebar-back" onClick={() => onBack?.()}>
            {'← ' + backTo}
          </button>
        )}
      </div>
      <div className="titlebar-title">
        {title}
        {titleAction && (
          <button
            className="titlebar-action"
            title={titleAction.hint ?? undefined}
            disabled={titleAction.disabled}
            onClick={() => titleAction.onAction?.()}
          >
            {titleAction.label}
          </button>
        )}
      </div>
      <div className="titlebar-right">{rightInfo}</div>
    </header>
  );
}
