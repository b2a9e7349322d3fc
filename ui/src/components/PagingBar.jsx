// The one paging bar of the page: "首页", "上一页", the page's text, "下一页" and "尾页". Pages are
// numbered as the caller counts them, from `first` to `last`; `onGo(k)` goes to page k.
// `lastDisabled` overrides when "尾页" is off (by default on the last page and beyond it);
// `disabled` turns every button off, as while a run is going.
export default function PagingBar({
  page,
  first = 0,
  last,
  hasNext,
  text,
  onGo,
  disabled = false,
  lastDisabled,
  className = 'paging-bar',
  textClassName = 'paging-text',
}) {
  const atFirst = disabled || page <= first;
  return (
    <div className={className}>
      <button className="btn btn-small" disabled={atFirst} onClick={() => onGo(first)}>
        首页
      </button>
      <button className="btn btn-small" disabled={atFirst} onClick={() => onGo(page - 1)}>
        上一页
      </button>
      <span className={textClassName}>{text}</span>
      <button className="btn btn-small" disabled={disabled || !hasNext} onClick={() => onGo(page + 1)}>
        下一页
      </button>
      <button
        className="btn btn-small"
        disabled={disabled || (lastDisabled ?? page >= last)}
        onClick={() => onGo(last)}
      >
        尾页
      </button>
    </div>
  );
}
