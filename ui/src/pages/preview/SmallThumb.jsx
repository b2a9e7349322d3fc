import SafeImage from '../../components/SafeImage.jsx';
import { useThumbnail } from '../../components/useThumbnail.js';
import { clickable } from '../../components/clickable.js';

// A small thumbnail of the same-day and similar strips: the first six characters of the name until
// a picture comes, the whole name as its tooltip.
export default function SmallThumb({ path, name, marked = false, onClick }) {
  const { src } = useThumbnail(path);
  const label = <span className="small-thumb-name">{String(name ?? '').slice(0, 6)}</span>;
  return (
    <div
      className={marked ? 'small-thumb marked' : 'small-thumb'}
      title={name}
      data-path={path}
      {...clickable((e) => onClick?.(e))}
    >
      {src ? <SafeImage src={src} alt="" fallback={label} /> : label}
    </div>
  );
}
