// The find-similar view: the shown file on the left, the similar pictures of the file the view was
// opened for on the right. A click on a card shows that hit on the left; the list stays.
import { useEffect, useState } from 'react';
import { invoke } from '../../bridge/index.js';
import ThumbnailImage from '../../components/ThumbnailImage.jsx';
import PreviewTopbar from './PreviewTopbar.jsx';
import { failureText } from './similarCache.js';

export default function SimilarView({ path, active, similarCache, onClose }) {
  const [detail, setDetail] = useState({ state: 'loading', value: null });
  const [shown, setShown] = useState(null);
  const [result, setResult] = useState({ loading: true, hits: [], error: null });

  useEffect(() => {
    if (!active || !path) return undefined;
    let live = true;
    setDetail({ state: 'loading', value: null });
    setShown(null);
    setResult({ loading: true, hits: [], error: null });
    invoke('get_file_detail', { filePath: path }).then(
      async (value) => {
        if (!live) return;
        setDetail({ state: value ? 'ready' : 'missing', value });
        if (!value) return;
        setShown({ file_path: value.file_path, file_name: value.file_name });
        const cached = similarCache.get(value.file_id);
        if (cached) {
          setResult({ loading: false, hits: cached, error: null });
          return;
        }
        try {
          const hits = await similarCache.fetch(value.file_id);
          if (live) setResult({ loading: false, hits, error: null });
        } catch (err) {
          if (live) setResult({ loading: false, hits: [], error: failureText(err) });
        }
      },
      () => live && setDetail({ state: 'failed', value: null }),
    );
    return () => {
      live = false;
    };
  }, [path, active, similarCache]);

  const topbar = (title) => <PreviewTopbar title={title} onClose={onClose} />;

  if (detail.state !== 'ready') {
    const text = { loading: '⏳ 加载中...', missing: '无法加载图片信息', failed: '加载文件详情失败' }[detail.state];
    return (
      <div className="preview-overlay similar-view">
        {topbar('找相似的')}
        <div className="preview-message">{text}</div>
      </div>
    );
  }

  const { loading, hits, error } = result;
  return (
    <div className="preview-overlay similar-view">
      {topbar('🔍 找相似的 · ' + (shown?.file_name ?? ''))}
      <div className="similar-body">
        <div className="similar-left">
          {shown && <ThumbnailImage key={shown.file_path} filePath={shown.file_path} className="similar-shown" />}
        </div>
        <div className="similar-right">
          {loading ? (
            <div className="preview-message">⏳ 正在搜索相似图片...</div>
          ) : error ? (
            <div className="preview-message error-line">{error}</div>
          ) : hits.length === 0 ? (
            <div className="preview-message">未找到相似图片</div>
          ) : (
            <>
              <div className="similar-count">{'🔍 找到 ' + hits.length + ' 张相似图片'}</div>
              <div className="similar-cards">
                {hits.map((h) => (
                  <div
                    key={h.file_path}
                    className={shown?.file_path === h.file_path ? 'similar-card marked' : 'similar-card'}
                    data-path={h.file_path}
                    onClick={() => setShown(h)}
                  >
                    <ThumbnailImage filePath={h.file_path} className="similar-card-img" />
                    <span className="card-source">{h.source}</span>
                    <span className="similar-score">{Math.round(Number(h.similarity) * 100) + '%'}</span>
                  </div>
                ))}
              </div>
            </>
          )}
        </div>
      </div>
    </div>
  );
}
