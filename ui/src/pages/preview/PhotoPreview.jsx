// One picture over the whole window with its details, tags, the pictures of the same day and its
// similar pictures; steps through the browsing list the calling page handed over.
import { useEffect, useRef, useState } from 'react';
import { useLocation, useNavigate } from 'react-router-dom';
import { invoke } from '../../bridge/index.js';
import { fileNameOf, shownPath } from '../../components/paths.js';
import { previewAddress } from '../../components/openFile.js';
import SafeImage from '../../components/SafeImage.jsx';
import { deleteQuestion, previewBrowsing } from '../../components/shared.js';
import { sidebarStore, tagNotice } from '../../frame/stores.js';
import PreviewTopbar from './PreviewTopbar.jsx';
import { afterDelete, positionIn, previewSize, stepTarget, typeText } from './previewLogic.js';
import SmallThumb from './SmallThumb.jsx';
import TagSection from './TagSection.jsx';
import { failureText } from './similarCache.js';
import { usePreviewFile } from './usePreviewFile.js';

const known = (v) => v !== null && v !== undefined && v !== '';

function Row({ label, value }) {
  return (
    <div className="info-row">
      <span className="info-label">{label}</span>
      <span className="info-value">{value}</span>
    </div>
  );
}

function Details({ detail }) {
  const shot = known(detail.taken_at) || known(detail.camera_model) || known(detail.focal_length);
  return (
    <>
      <div className="info-section">
        <h4 className="info-heading">
          <span>📄</span> 文件信息
        </h4>
        <Row label="文件名" value={fileNameOf(detail.file_path) || detail.file_name} />
        <Row label="大小" value={previewSize(detail.file_size)} />
        {known(detail.width) && known(detail.height) && <Row label="尺寸" value={detail.width + '×' + detail.height} />}
        <Row label="类型" value={typeText(detail.file_type)} />
        {known(detail.modified_at) && <Row label="修改时间" value={detail.modified_at} />}
      </div>
      {shot && (
        <div className="info-section">
          <h4 className="info-heading">
            <span>📷</span> 拍摄信息
          </h4>
          {known(detail.taken_at) && <Row label="拍摄时间" value={detail.taken_at} />}
          {known(detail.camera_model) && <Row label="设备" value={detail.camera_model} />}
          {known(detail.focal_length) && <Row label="焦距" value={detail.focal_length} />}
          {known(detail.aperture) && <Row label="光圈" value={'f/' + detail.aperture} />}
          {known(detail.iso) && <Row label="ISO" value={String(detail.iso)} />}
          {known(detail.gps_lat) && known(detail.gps_lng) && (
            <Row label="位置" value={Number(detail.gps_lat).toFixed(4) + ', ' + Number(detail.gps_lng).toFixed(4)} />
          )}
        </div>
      )}
      <div className="info-section">
        <h4 className="info-heading">
          <span>📍</span> 存储位置
        </h4>
        <Row label="来源" value={detail.source} />
        <div className="info-path">{shownPath(detail.file_path)}</div>
      </div>
    </>
  );
}

const isEditable = (el) =>
  el && (el.tagName === 'INPUT' || el.tagName === 'TEXTAREA' || el.tagName === 'SELECT' || el.isContentEditable);

export default function PhotoPreview({ path, active, similarCache, onClose }) {
  const navigate = useNavigate();
  const { key: visit } = useLocation();
  const [similarOpen, setSimilarOpen] = useState(false);
  const [similar, setSimilar] = useState({ loading: false, hits: [] });
  const similarSerial = useRef(0);
  const openRef = useRef(similarOpen);
  openRef.current = similarOpen;

  const loadSimilar = async (fileId) => {
    const mine = ++similarSerial.current;
    setSimilarOpen(true);
    setSimilar({ loading: true, hits: [] });
    let next = { loading: false, hits: similarCache.get(fileId) };
    if (!next.hits) {
      try {
        next.hits = await similarCache.fetch(fileId);
      } catch (err) {
        // A search that could not run is not "no similar pictures": say why instead.
        next = { loading: false, hits: [], error: failureText(err) };
      }
    }
    if (mine === similarSerial.current) setSimilar(next);
  };

  const go = (target) => navigate(previewAddress(target), { replace: true });
  const [file, setFile] = usePreviewFile(path, visit, {
    enabled: active,
    onNotPicture: () => navigate(-1),
    // While the similar section is open, every newly shown file loads its own similar pictures.
    onDetail: (detail) => openRef.current && loadSimilar(detail.file_id),
  });
  const { detail, fileTags, allTags, deletable, sameDay } = file;
  const picture = file.full ?? file.thumb;

  const list = previewBrowsing.get();
  const at = positionIn(list, path);
  const step = (d) => {
    const target = stepTarget(previewBrowsing.get(), path, d);
    if (target) go(target.file_path);
  };
  const stepRef = useRef(step);
  stepRef.current = step;

  // The arrow keys step only while the preview is the page shown.
  useEffect(() => {
    if (!active) return undefined;
    const onKey = (e) => {
      if (isEditable(e.target)) return;
      if (e.key === 'ArrowLeft') stepRef.current(-1);
      else if (e.key === 'ArrowRight') stepRef.current(1);
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [active]);

  const toggleSimilar = () => {
    if (similarOpen) {
      similarSerial.current++;
      setSimilarOpen(false);
    } else if (detail?.file_id != null) loadSimilar(detail.file_id);
  };

  const remove = async () => {
    if (!window.confirm(deleteQuestion(detail?.file_name || '该文件', detail?.source))) return;
    try {
      await invoke('delete_file', { filePath: path, permanent: false });
    } catch (err) {
      window.alert(String(err));
      return;
    }
    const tagIds = fileTags.map((t) => t.id);
    sidebarStore.adjustCounts(detail?.source ?? '', tagIds, -1);
    for (const tagId of tagIds) tagNotice.notify(detail?.file_id ?? 0, tagId, true, []);
    const { next, rest } = afterDelete(previewBrowsing.get(), path);
    if (next) {
      // The deleted file leaves the list, so stepping back never lands on it.
      previewBrowsing.set(rest);
      go(next.file_path);
    } else onClose();
  };

  const dayIndex = sameDay.findIndex((f) => f.file_path === path);
  const title = '照片预览' + (sameDay.length > 0 ? ' · ' + (dayIndex + 1) + '/' + sameDay.length : '');

  return (
    <div className="preview-overlay photo-preview">
      <PreviewTopbar title={title} onClose={onClose} />
      <div className="preview-body">
        <div className="preview-stage">
          <button className="preview-step prev" disabled={!list || at <= 0} onClick={() => step(-1)}>
            ◀
          </button>
          <div className="preview-picture">
            {picture ? (
              <SafeImage
                className="preview-image"
                src={picture}
                fallbackSrc={file.full ? file.thumb : null}
                alt=""
                fallback={<span className="preview-sign">🖼️</span>}
              />
            ) : (
              <span className="preview-sign">🖼️</span>
            )}
          </div>
          <button className="preview-step next" disabled={!list || at >= list.files.length - 1} onClick={() => step(1)}>
            ▶
          </button>
        </div>
        <aside className="preview-info">
          {detail && <Details detail={detail} />}
          <TagSection
            path={path}
            detail={detail}
            fileTags={fileTags}
            allTags={allTags}
            onTags={(tags) => setFile((s) => ({ ...s, fileTags: tags }))}
            onAllTags={(tags) => setFile((s) => ({ ...s, allTags: tags }))}
          />
          {sameDay.length > 1 && (
            <div className="info-section same-day">
              <h4 className="info-heading">
                <span>📅</span>
                {' 同一天 ('}
                {sameDay.length}
                {' 张)'}
              </h4>
              <div className="small-thumbs">
                {sameDay.slice(0, 12).map((f) => (
                  <SmallThumb
                    key={f.file_path}
                    path={f.file_path}
                    name={f.file_name}
                    marked={f.file_path === path}
                    onClick={() => go(f.file_path)}
                  />
                ))}
              </div>
            </div>
          )}
          {detail?.file_type === 'image' && (
            <button className="btn preview-action similar-toggle" onClick={toggleSimilar}>
              {similarOpen ? '收起相似图片' : '🔍 找相似的'}
            </button>
          )}
          {similarOpen && (
            <div className="info-section similar-section">
              <h4 className="info-heading">
                <span>🔍</span>
                {' AI 相似图片 '}
                {similar.loading ? '(搜索中...)' : similar.error ? '' : '(' + similar.hits.length + ' 张)'}
              </h4>
              <div className="small-thumbs">
                {similar.hits.map((h) => (
                  <SmallThumb key={h.file_path} path={h.file_path} name={h.file_name} onClick={() => go(h.file_path)} />
                ))}
              </div>
              {similar.error ? (
                <div className="muted error-line">{similar.error}</div>
              ) : (
                !similar.loading &&
                similar.hits.length === 0 && <div className="muted">未找到相似图片（确保 AI 分析已完成）</div>
              )}
            </div>
          )}
          {deletable && (
            <button className="btn preview-action preview-delete" onClick={remove}>
              🗑️ 删除文件
            </button>
          )}
        </aside>
      </div>
    </div>
  );
}
