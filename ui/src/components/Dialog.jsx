// The one modal dialog of the page: a dimmed background and a box announced as a modal dialog,
// labelled by its title. Opening moves the keyboard focus into the box (to the element marked
// data-autofocus, else the first control, else the box itself) and keeps Tab inside it; closing
// gives the focus back to where it was. Escape, the background and the "✕" close it only when the
// dialog may be closed (`onClose` given); dialogs that wait for a decision or for work leave it out.
//
// A dialog that swaps its content (an offer that becomes a progress view) passes a new `focusKey`
// with each view, and the focus moves into the new view.
//
//   <Dialog title="确认删除" sign="⚠️" width={460} onClose={cancel}>…</Dialog>
import { useEffect, useId, useRef } from 'react';

const FOCUSABLE = [
  'button:not([disabled])',
  '[href]',
  'input:not([disabled])',
  'select:not([disabled])',
  'textarea:not([disabled])',
  '[tabindex]:not([tabindex="-1"])',
].join(', ');

// Open dialogs, most recent last: Escape goes to the newest one that is shown (a kept-alive page
// that is hidden keeps its dialog, hidden with it).
const openDialogs = [];
const isShown = (el) => el.getClientRects().length > 0;
const focusablesIn = (box) => [...box.querySelectorAll(FOCUSABLE)].filter(isShown);

function onDocumentKey(e) {
  if (e.key !== 'Escape' || e.defaultPrevented) return;
  const top = [...openDialogs].reverse().find((d) => isShown(d.el));
  if (!top?.closable()) return;
  e.preventDefault();
  top.close();
}

export default function Dialog({
  title,
  sign,
  width,
  className = '',
  overlayClassName = '',
  closeButton = false,
  closeOnBackdrop = true,
  onClose,
  focusKey,
  children,
  ...rest
}) {
  const titleId = useId();
  const box = useRef(null);
  const close = useRef(onClose);
  close.current = onClose;

  useEffect(() => {
    const before = document.activeElement;
    const el = box.current;
    const entry = { el, closable: () => Boolean(close.current), close: () => close.current?.() };
    if (openDialogs.length === 0) document.addEventListener('keydown', onDocumentKey);
    openDialogs.push(entry);
    const first = el.querySelector('[data-autofocus]') ?? focusablesIn(el)[0] ?? el;
    first.focus({ preventScroll: true });
    return () => {
      openDialogs.splice(openDialogs.indexOf(entry), 1);
      if (openDialogs.length === 0) document.removeEventListener('keydown', onDocumentKey);
      // Give the focus back unless it has moved somewhere else on purpose.
      const now = document.activeElement;
      if (before?.isConnected && (now == null || now === document.body || el.contains(now)))
        before.focus?.({ preventScroll: true });
    };
  }, []);

  const firstView = useRef(true);
  useEffect(() => {
    if (firstView.current) {
      firstView.current = false;
      return;
    }
    const el = box.current;
    if (!el.contains(document.activeElement))
      (el.querySelector('[data-autofocus]') ?? focusablesIn(el)[0] ?? el).focus({ preventScroll: true });
  }, [focusKey]);

  // Tab and Shift+Tab go round the dialog's own controls.
  const onKeyDown = (e) => {
    if (e.key !== 'Tab') return;
    const list = focusablesIn(box.current);
    const at = list.indexOf(document.activeElement);
    if (list.length === 0) e.preventDefault();
    else if (e.shiftKey && at <= 0) {
      e.preventDefault();
      list[list.length - 1].focus();
    } else if (!e.shiftKey && at === list.length - 1) {
      e.preventDefault();
      list[0].focus();
    }
  };

  const backdrop = (e) => {
    if (e.target === e.currentTarget && closeOnBackdrop) close.current?.();
  };

  return (
    <div className={('modal-overlay ' + overlayClassName).trim()} onClick={backdrop}>
      <div
        ref={box}
        className={('modal-box ' + className).trim()}
        style={width ? { width } : undefined}
        role="dialog"
        aria-modal="true"
        aria-labelledby={titleId}
        tabIndex={-1}
        onKeyDown={onKeyDown}
        {...rest}
      >
        {sign && <div className="modal-sign">{sign}</div>}
        <div className={closeButton ? 'modal-titlebar modal-head' : 'modal-titlebar'}>
          <h3 className="modal-title" id={titleId}>
            {title}
          </h3>
          {closeButton && onClose && (
            <button className="modal-close" aria-label="关闭" onClick={() => close.current?.()}>
              ✕
            </button>
          )}
        </div>
        {children}
      </div>
    </div>
  );
}
