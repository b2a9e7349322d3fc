export const PAGE_SIZE = 100;

// The last page for a total: max(1, ceil(total / 100)) − 1.
export const lastPage = (total) => Math.max(1, Math.ceil((Number(total) || 0) / PAGE_SIZE)) - 1;

export default function PagingBar({ page, hasMore, total, onGo }) {
  const last = lastPage(total);
  return (
    <div className="paging-bar">
      <button className="btn btn-small" disabled={page === 0} onClick={() => onGo(0)}>首页</button>
      <button className="btn btn-small" disabled={page === 0} onClick={() => onGo(page - 1)}>上一页</button>
      <span className="paging-text">{'第 ' + (page + 1) + ' 页'}</span>
      <button className="btn btn-small" disabled={!hasMore} onClick={() => onGo(page + 1)}>下一页</button>
      <button className="btn btn-small" disabled={page === last} onClick={() => onGo(last)}>尾页</button>
    </div>
  );
}
