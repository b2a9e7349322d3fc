import { useEffect, useRef, useState } from 'react';

// Whether an element has come within 200 pixels of the visible area. It watches once and stops
// after the first sighting. Answers [ref for the element, seen]; with watch false, seen is true.
export function useNearView(watch = true) {
  const box = useRef(null);
  const [seen, setSeen] = useState(!watch);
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
  return [box, seen];
}
