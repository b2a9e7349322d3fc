// The files of one dust year: thumbnail or sign, name, size and how long untouched. A row opens
// its file; the dialog stays open.
import { clickable } from '../../components/clickable.js';
import Dialog from '../../components/Dialog.jsx';
import ThumbnailImage from '../../components/ThumbnailImage.jsx';
import { useOpenFile } from '../../components/openFile.js';
import { shownPath } from '../../components/paths.js';
import { reportSize } from '../formats.js';

export default function DustDialog({ year, files, loading, onClose }) {
  const open = useOpenFile();
  return (
    <Dialog title={year + ' 年 · 尘封文件'} width={560} className="dust-dialog" closeButton onClose={onClose}>
      {loading ? (
        <div className="dust-empty">加载中...</div>
      ) : files.length === 0 ? (
        <div className="dust-empty">该年份没有尘封文件</div>
      ) : (
        <div className="dust-files">
          {files.map((f) => (
            <div className="dust-file" key={f.id ?? f.file_path} data-path={f.file_path} {...clickable(() => open(f))}>
              <span className="dust-file-sign">
                {f.file_type === 'image' ? (
                  <ThumbnailImage filePath={f.file_path} className="dust-thumb" />
                ) : f.file_type === 'video' ? (
                  '🎬'
                ) : (
                  '📄'
                )}
              </span>
              <span className="dust-file-name" title={shownPath(f.file_path)}>
                {f.file_name}
              </span>
              <span className="dust-file-size">{reportSize(f.file_size)}</span>
              <span className="dust-file-years">{f.years_untouched + ' 年'}</span>
            </div>
          ))}
        </div>
      )}
    </Dialog>
  );
}
