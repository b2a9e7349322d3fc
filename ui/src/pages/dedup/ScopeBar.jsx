// The scope of an analysis: which sources take part, as a collapsible row of chips.
import { chipState, scopeText } from './dedupLogic.js';

export default function ScopeBar({
  sources,
  selected,
  analysedSources,
  open,
  running,
  canStart,
  onToggleOpen,
  onToggleSource,
  onStart,
}) {
  return (
    <div className="dedup-scope">
      <div className="dedup-scope-row">
        <button className="dedup-scope-toggle" aria-expanded={open} disabled={running} onClick={onToggleOpen}>
          <span>{open ? '▾' : '▸'}</span>
          <span>去重范围：</span>
          <span className="dedup-scope-summary">{scopeText(selected, sources)}</span>
          {!open && <span className="dedup-scope-hint">（点击展开）</span>}
        </button>
        {canStart && (
          <button className="btn btn-small btn-green dedup-scope-start" onClick={onStart}>
            🔍 去重分析
          </button>
        )}
      </div>
      {open && (
        <div className="dedup-chips">
          {sources.map((s) => {
            const on = selected.has(s.name);
            const cls = !s.is_connected ? 'dedup-chip offline' : on ? 'dedup-chip on' : 'dedup-chip';
            return (
              <label key={s.name} className={cls} data-source={s.name}>
                <input
                  type="checkbox"
                  checked={on}
                  disabled={!s.is_connected || running}
                  onChange={() => onToggleSource(s.name)}
                />
                <span>{'💾 ' + s.name}</span>
                <span className="dedup-chip-count">
                  {'(' + s.total_files + '文件' + chipState(s, analysedSources) + ')'}
                </span>
              </label>
            );
          })}
        </div>
      )}
    </div>
  );
}
