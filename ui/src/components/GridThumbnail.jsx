import { useEffect, useRef, useState } from 'react';
import SafeImage from './SafeImage.jsx';
import { useThumbnail } from './useThumbnail.js';

// The picture inside a photo-grid card (no cache). The lazy variant starts only once its card
// comes within 200 pixels of the visible area.
export default function GridThumbnail({ path, name, lazy = false }) {
  const box = useRef(null);
  const [seen, setSeen] = useState(!lazy);
  useEffect(() => {
    if (seen || !box.current) return undefined;
    if (typeof IntersectionObserver === 'undefined') {
      setSeen(true);
      return undefined;
    }
    const watcher = new IntersectionObserver(
      (entries) => {
        if (entries.some((e) => e.isIntersecting)) {
          setSeen(true);
          watcher.disconnect();
        }
      },
      { rootMargin: '200px' },
    );
    watcher.observe(box.current);
    return () => watcher.disconnect();
  }, [seen]);

  const { src, unavailable } = useThumbnail(path, { enabled: seen });
  const label = <span className="grid-thumb-name">{unavailable ? '🎬' : name}</span>;
  return (
    <div className="grid-thumb" ref={box}>
      {src ? <SafeImage className="grid-thumb-img" src={src} alt="" loading="lazy" fallback={label} /> : label}
    </div>
  );
}
