import { useCallback, useRef } from 'react';

// A reference for an element at the top of a page's content; scrollToTop brings it into view.
export function useScrollAnchor() {
  const ref = useRef(null);
  const scrollToTop = useCallback(() => ref.current?.scrollIntoView({ block: 'start' }), []);
  return { ref, scrollToTop };
}
