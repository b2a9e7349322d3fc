// Numbers, sizes and text order of the listing pages. The locale is fixed ("zh-CN") so that
// separators and the order of year groups are the same in every browser engine, whatever the
// system's own language.
export const LOCALE = 'zh-CN';

const numbers = new Intl.NumberFormat(LOCALE, { useGrouping: true, maximumFractionDigits: 0 });
const collator = new Intl.Collator(LOCALE);

// 1234567 → "1,234,567".
export const withSeparators = (n) => numbers.format(Number(n) || 0);

// Text comparison of the interface's locale (ascending).
export const compareText = (a, b) => collator.compare(String(a), String(b));

const KB = 1024;
const MB = 1024 * 1024;
const GB = 1024 * 1024 * 1024;

const unit = (bytes, size, decimals, name) => (bytes / size).toFixed(decimals) + ' ' + name;

// The home page's total size: whole KB below 1 MiB, then MB and GB with one decimal.
export function homeSize(bytes) {
  const b = Number(bytes) || 0;
  if (b < MB) return unit(b, KB, 0, 'KB');
  if (b < GB) return unit(b, MB, 1, 'MB');
  return unit(b, GB, 1, 'GB');
}

// A search result's size: bytes below 1 KiB, then KB, MB and GB with one decimal.
export function searchSize(bytes) {
  const b = Number(bytes) || 0;
  if (b < KB) return b + ' B';
  if (b < MB) return unit(b, KB, 1, 'KB');
  if (b < GB) return unit(b, MB, 1, 'MB');
  return unit(b, GB, 1, 'GB');
}

// A timeline file's size: as the search's, but whole KB.
export function timelineSize(bytes) {
  const b = Number(bytes) || 0;
  if (b < KB) return b + ' B';
  if (b < MB) return unit(b, KB, 0, 'KB');
  if (b < GB) return unit(b, MB, 1, 'MB');
  return unit(b, GB, 1, 'GB');
}

// Share of a whole as a percentage with one decimal ("12.5%"); 0 of nothing is "0.0%".
export const percent = (part, whole) => (whole > 0 ? ((Number(part) || 0) * 100 / whole).toFixed(1) : '0.0') + '%';

// A similarity in [0, 1] as a whole percentage ("87%").
export const similarityPercent = (s) => Math.round(Number(s) * 100) + '%';
