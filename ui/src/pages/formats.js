// Numbers, sizes, durations and text order of every page. The locale is fixed ("zh-CN") so that
// separators and orders are the same in every browser engine, whatever the system's own language.
// Every page takes its formats from here.
export const LOCALE = 'zh-CN';

const numbers = new Intl.NumberFormat(LOCALE, { useGrouping: true, maximumFractionDigits: 0 });
const collator = new Intl.Collator(LOCALE);

// 1234567 → "1,234,567".
export const withSeparators = (n) => numbers.format(Number(n) || 0);

// Text comparison of the interface's locale (ascending).
export const compareText = (a, b) => collator.compare(String(a ?? ''), String(b ?? ''));

const KB = 1024;
const MB = 1024 * 1024;
const GB = 1024 * 1024 * 1024;

// One size style: the decimals of each unit, from the smallest unit it uses ("B" the byte count).
function sizeStyle({ bytes = false, kb = null, mb, gb }) {
  return (value) => {
    const b = Number(value) || 0;
    if (bytes && b < KB) return b + ' B';
    if (kb != null && b < MB) return (b / KB).toFixed(kb) + ' KB';
    if (b < GB) return (b / MB).toFixed(mb) + ' MB';
    return (b / GB).toFixed(gb) + ' GB';
  };
}

// Whole KB below 1 MiB, then MB and GB with one decimal (home page, settings page).
export const homeSize = sizeStyle({ kb: 0, mb: 1, gb: 1 });
// Bytes below 1 KiB, then KB, MB and GB with one decimal (search, file rows, cloud and duplicate pages).
export const searchSize = sizeStyle({ bytes: true, kb: 1, mb: 1, gb: 1 });
// As the search's, but whole KB (timeline).
export const timelineSize = sizeStyle({ bytes: true, kb: 0, mb: 1, gb: 1 });
// Whole KB, MB with one decimal, GB with two (the duplicate page's deletion confirmation).
export const confirmSize = sizeStyle({ kb: 0, mb: 1, gb: 2 });
// Whole MB below 1 GiB, then GB with one decimal (asset report). A size that would read "0 MB" shows
// in whole KB, and one that would read "0 KB" in bytes.
const reportMbGb = sizeStyle({ mb: 0, gb: 1 });
export function reportSize(value) {
  const b = Number(value) || 0;
  if (Math.round(b / KB) === 0) return Math.round(b) + ' B';
  if (Math.round(b / MB) === 0) return Math.round(b / KB) + ' KB';
  return reportMbGb(b);
}
// A size given in GB, with one decimal; one that would read "0.0 GB" as the report's size (asset report's sources).
export const reportGbSize = (gb) => {
  const g = Number(gb) || 0;
  return g.toFixed(1) === '0.0' ? reportSize(g * GB) : g.toFixed(1) + ' GB';
};
// A count in 万 (ten thousands) with one decimal; below one 万, the plain number ("210", "1.3 万").
export const tenThousands = (n) => {
  const v = Number(n) || 0;
  return v < 10000 ? withSeparators(v) : (v / 10000).toFixed(1) + ' 万';
};

// Share of a whole as a percentage with one decimal ("12.5%"); 0 of nothing is "0.0%".
export const percent = (part, whole) => (whole > 0 ? ((Number(part) || 0) * 100 / whole).toFixed(1) : '0.0') + '%';

// A similarity in [0, 1] as a whole percentage ("87%").
export const similarityPercent = (s) => Math.round(Number(s) * 100) + '%';

// Seconds as "45秒" below a minute, else "3分5秒".
export function durationText(seconds) {
  const s = Math.max(0, Math.round(Number(seconds) || 0));
  if (s < 60) return s + '秒';
  return Math.floor(s / 60) + '分' + (s % 60) + '秒';
}
