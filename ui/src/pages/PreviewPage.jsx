// The photo preview at "/preview?path=…", or with similar=1 the find-similar view. Both lie over
// the whole window; closing empties the browsing list and goes one step back.
import { useMemo } from 'react';
import { useNavigate, useSearchParams } from 'react-router-dom';
import { previewBrowsing } from '../components/shared.js';
import { usePageActive, usePageHeader } from '../frame/page.js';
import PhotoPreview from './preview/PhotoPreview.jsx';
import SimilarView from './preview/SimilarView.jsx';
import { createSimilarCache } from './preview/similarCache.js';
import './preview/preview.css';

export default function PreviewPage() {
  const [params] = useSearchParams();
  const path = params.get('path');
  const similar = params.get('similar') === '1';
  const active = usePageActive();
  const navigate = useNavigate();
  const similarCache = useMemo(() => createSimilarCache(), []);
  usePageHeader({ title: '照片预览' });

  const close = () => {
    previewBrowsing.clear();
    navigate(-1);
  };

  if (!path) {
    return (
      <div className="preview-overlay no-path" onClick={() => navigate(-1)}>
        <div className="preview-topbar">
          <button
            className="preview-close"
            onClick={(e) => {
              e.stopPropagation();
              navigate(-1);
            }}
          >
            ✕ 关闭
          </button>
          <div className="preview-title">照片预览</div>
        </div>
        <div className="preview-message">未指定文件路径</div>
      </div>
    );
  }
  if (similar) return <SimilarView path={path} active={active} similarCache={similarCache} onClose={close} />;
  return <PhotoPreview path={path} active={active} similarCache={similarCache} onClose={close} />;
}
