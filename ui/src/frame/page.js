// What a cached page knows about itself: whether its path is the current one. Pages set the page
// header through usePageHeader, which applies only while the page is active.
import { createContext, useContext, useEffect, useRef } from 'react';
import { setLayout } from './stores.js';

export const PageContext = createContext({ active: true, path: '/' });

export function usePageActive() {
  return useContext(PageContext).active;
}

// `titleAction` { label, hint, disabled, onAction } puts a small button after the title.
export function usePageHeader({
  title = '',
  backTo = null,
  rightInfo = null,
  onBack = null,
  titleAction = null,
  hideSidebar = false,
  homeMode = false,
}) {
  const active = usePageActive();
  const back = useRef(onBack);
  back.current = onBack;
  const action = useRef(titleAction);
  action.current = titleAction;
  const actionLabel = titleAction?.label ?? null;
  const actionHint = titleAction?.hint ?? null;
  const actionDisabled = Boolean(titleAction?.disabled);
  useEffect(() => {
    if (!active) return;
    setLayout({
      title,
      backTo,
      rightInfo,
      hideSidebar,
      homeMode,
      onBack: () => back.current?.(),
      titleAction:
        actionLabel == null
          ? null
          : {
              label: actionLabel,
              hint: actionHint,
              disabled: actionDisabled,
              onAction: () => action.current?.onAction?.(),
            },
    });
  }, [active, title, backTo, rightInfo, hideSidebar, homeMode, actionLabel, actionHint, actionDisabled]);
}
