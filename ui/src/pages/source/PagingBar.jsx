export const PAGE_SIZE = 100;

// The last page for a total: max(1, ceil(total / size)) − 1.
export const lastPage = (total, size = PAGE_SIZE) => Math.max(1, Math.ceil((Number(total) || 0) / size)) - 1;

// Paging of a listing by page number from 0. "尾页" is disabled on the last page, and with
// `pastLast` also beyond it (a page emptied by deletions stays reachable back).
export default function PagingBar({ page, hasMore, total, onGo, pageSize = PAGE_SIZE, pastLast = false }) {
  const last = lastPage(total, pageSize);
  return (
    <div className="paging-bar">
      <button className="btn btn-small" disabled={page === 0} onClick={() => onGo(0)}>首页</button>
      <button className="btn btn-small" disabled={page === 0} onClick={() => onGo(page - 1)}>上一页</button>
      <span className="paging-text">{'第 ' + (page + 1) + ' 页'}</span>
      <button className="btn btn-small" disabled={!hasMore} onClick={() => onGo(page + 1)}>下一页</button>
      <button className="btn btn-small" disabled={pastLast ? page >= last : page === last} onClick={() => onGo(last)}>尾页</button>
    </div>
  );
}
