// What a cached page knows about itself: whether its path is the current one. Pages set the page
// header through usePageHeader, which applies only while the page is active.
import { createContext, useContext, useEffect, useRef } from 'react';
import { setLayout } from './stores.js';

export const PageContext = createContext({ active: true, path: '/' });

export function usePageActive() {
  return useContext(PageContext).active;
}

export function usePageHeader({ title = '', backTo = null, rightInfo = null, onBack = null, hideSidebar = false, homeMode = false }) {
  const active = usePageActive();
  const back = useRef(onBack);
  back.current = onBack;
  useEffect(() => {
    if (!active) return;
    setLayout({ title, backTo, rightInfo, hideSidebar, homeMode, onBack: () => back.current?.() });
  }, [active, title, backTo, rightInfo, hideSidebar, homeMode]);
}
