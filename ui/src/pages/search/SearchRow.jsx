// One search result: its lazy thumbnail, name, details, path and size or match.
import SafeImage from '../../components/SafeImage.jsx';
import { useNearView } from '../../components/useNearView.js';
import { useThumbnail } from '../../components/useThumbnail.js';
import { detailLine, pathLine, rightColumn, typeSign } from './searchLogic.js';
import { clickable } from '../../components/clickable.js';

// Starts only once the row comes within 200 pixels of view; no cache. The type's sign until then.
function SearchThumbnail({ path, type }) {
  const [box, seen] = useNearView(true);
  const { src } = useThumbnail(path, { enabled: seen });
  const sign = <span className="thumb-fallback search-thumb-sign">{typeSign(type)}</span>;
  return (
    <div className="search-thumb" ref={box}>
      {src ? <SafeImage className="search-thumb-img" src={src} alt="" fallback={sign} /> : sign}
    </div>
  );
}

export default function SearchRow({ item, onOpen }) {
  return (
    <div
      className={item.ai_discovered ? 'search-row ai-row' : 'search-row'}
      data-path={item.file_path}
      {...clickable(() => onOpen(item))}
    >
      <SearchThumbnail path={item.file_path} type={item.file_type} />
      <div className="search-row-main">
        <div className="search-row-name">
          {item.ai_discovered && <span className="ai-label">AI 发现</span>}
          <span>{item.file_name}</span>
        </div>
        <div className="search-row-detail">{detailLine(item)}</div>
        <div className="search-row-path">{pathLine(item)}</div>
      </div>
      <div className="search-row-right">{rightColumn(item)}</div>
    </div>
  );
}
