// The timeline load that follows a change of filter or year range: it runs a short pause after the
// last change (a new change starts the pause again) and is dropped when the page is left or closed.
import { useEffect, useRef } from 'react';

const FILTER_DELAY_MS = 150;

export function useFilterLoad(active) {
  const timer = useRef(null);
  const cancel = () => {
    clearTimeout(timer.current);
    timer.current = null;
  };
  const schedule = (load) => {
    cancel();
    timer.current = setTimeout(() => {
      timer.current = null;
      load();
    }, FILTER_DELAY_MS);
  };
  useEffect(() => {
    if (!active) cancel();
  }, [active]);
  useEffect(() => cancel, []);
  return { cancel, schedule };
}
