// Pure logic of the filter bar's time range: the selector's value and the two slider handles.

// "all", "custom", or the picked year as text.
export function selectorValue([from, to], picked, minYear, maxYear) {
  if (picked != null && from === picked && to === picked) return String(picked);
  if (from === minYear && to === maxYear) return 'all';
  return 'custom';
}

// Share of the slider filled: [start, end] as fractions.
export function filledSpan([from, to], minYear, maxYear) {
  const span = maxYear - minYear || 1;
  return [(from - minYear) / span, (to - minYear) / span];
}

// The new range when the lower handle moves to g, or null when nothing changes.
export function moveLower(g, [from, to], picked) {
  if (picked != null && from === picked) return g <= picked ? [g, to] : [from, g];
  return g <= to ? [g, to] : null;
}

// The new range when the upper handle moves to g, or null when nothing changes.
export function moveUpper(g, [from, to], picked) {
  if (picked != null) return g >= picked ? [from, g] : null;
  if (from === to) return g >= from ? [from, g] : [g, to];
  return g >= from ? [from, g] : null;
}
