// Pure logic of the asset report page: kinds, names, units and colours of its rows, the column
// heights of the yearly trend and the segments of its share rings.
import { withSeparators } from '../formats.js';

export const TYPE_COLOURS = {
  image: '#4a90d9',
  video: '#f59e0b',
  document: '#8b5cf6',
  other: 'rgba(255,255,255,0.12)',
};
export const SOURCE_COLOURS = ['#4a90d9', '#f59e0b', '#10b981', '#8b5cf6', '#ec4899', '#06b6d4'];
export const TREND_COLOURS = { photos: '#4a90d9', videos: '#f59e0b', documents: '#8b5cf6' };
const UNITS = { image: ' 张', video: ' 段', document: ' 份', other: ' 件' };
// Every code point of "🖼️", "🎬", "📄" and "📦", the variation selector included.
const LABEL_SIGNS = new Set([...'🖼️🎬📄📦']);

// The kind a label speaks of.
export function kindOfLabel(label) {
  const text = String(label ?? '');
  if (text.includes('照片')) return 'image';
  if (text.includes('视频')) return 'video';
  if (text.includes('文档')) return 'document';
  return 'other';
}

// The label without its sign.
export const typeName = (label) =>
  [...String(label ?? '')]
    .filter((c) => !LABEL_SIGNS.has(c))
    .join('')
    .trim();

export const countWithUnit = (count, kind) => withSeparators(count) + UNITS[kind];

// A bar is never narrower than 2 % of its track.
export const barWidth = (percentage) => Math.max(Number(percentage) || 0, 2) + '%';

export const sourceIcon = (n) => (n < 2 ? '💻' : n < 4 ? '📱' : '☁️');
export const sourceColour = (n) => SOURCE_COLOURS[n % SOURCE_COLOURS.length];

// Sum of the dust years' counts.
export const dustTotal = (report) => (report?.dust_years ?? []).reduce((n, y) => n + (Number(y.count) || 0), 0);

// The yearly columns: each max(sum / largest sum × 140, 2) pixels high, stacked from its non-zero
// photo, video and document segments, each as high as its share of the sum.
export function trendColumns(trend) {
  const rows = Array.isArray(trend) ? trend : [];
  const sum = (t) => (Number(t.photos) || 0) + (Number(t.videos) || 0) + (Number(t.documents) || 0);
  const largest = Math.max(1, ...rows.map(sum));
  return rows.map((t) => {
    const total = sum(t);
    const height = Math.max((total / largest) * 140, 2);
    const segments = ['photos', 'videos', 'documents']
      .filter((k) => (Number(t[k]) || 0) > 0)
      .map((k) => ({ key: k, height: (height * t[k]) / total, colour: TREND_COLOURS[k] }));
    return {
      year: t.year,
      height,
      segments,
      tooltip: t.year + '年：照片' + (t.photos ?? 0) + ' 视频' + (t.videos ?? 0) + ' 文档' + (t.documents ?? 0),
    };
  });
}

// Arcs of a share ring: each part's fraction of the whole, in order, with the fraction of the ring
// before it. The whole is the sum of the shares, or `least` when that is larger (percentages of a
// total that the listed parts do not fill leave the rest of the ring empty). Parts of no share are
// left out.
export function ringSegments(parts, least = 0) {
  const whole = Math.max(
    least,
    parts.reduce((n, p) => n + Math.max(0, Number(p.share) || 0), 0),
  );
  if (whole <= 0) return [];
  let before = 0;
  const out = [];
  for (const p of parts) {
    const fraction = Math.max(0, Number(p.share) || 0) / whole;
    if (fraction > 0) out.push({ ...p, fraction, before });
    before += fraction;
  }
  return out;
}
