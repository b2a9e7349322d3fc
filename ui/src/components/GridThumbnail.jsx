import SafeImage from './SafeImage.jsx';
import { useNearView } from './useNearView.js';
import { useThumbnail } from './useThumbnail.js';

// The picture inside a photo-grid card (no cache). The lazy variant starts only once its card
// comes within 200 pixels of the visible area.
export default function GridThumbnail({ path, name, lazy = false }) {
  const [box, seen] = useNearView(lazy);
  const { src, unavailable } = useThumbnail(path, { enabled: seen });
  const label = <span className="grid-thumb-name">{unavailable ? '🎬' : name}</span>;
  return (
    <div className="grid-thumb" ref={box}>
      {src ? <SafeImage className="grid-thumb-img" src={src} alt="" loading="lazy" fallback={label} /> : label}
    </div>
  );
}
