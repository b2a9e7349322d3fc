// Props that make a tile or row that is not a button act like one: reachable with Tab, announced as
// a button, run by Enter and Space as well as by a click. Spread them on the element:
//   <div className="tile" {...clickable(() => open(file))}>
export function clickable(onActivate, { disabled = false } = {}) {
  return {
    role: 'button',
    tabIndex: disabled ? -1 : 0,
    'aria-disabled': disabled || undefined,
    onClick: (e) => {
      if (!disabled) onActivate(e);
    },
    onKeyDown: (e) => {
      if (disabled || e.target !== e.currentTarget) return;
      if (e.key === 'Enter' || e.key === ' ') {
        e.preventDefault();
        onActivate(e);
      }
    },
  };
}
