// Pure helpers of the file listings (source, tag and cloud pages): type signs, month groups. Numbers
// and sizes come from ../formats.js.
import { compareText } from '../formats.js';

const SIGNS = { image: '🖼️', video: '🎬', audio: '🎧', document: '📄', software: '💻' };
export const typeSign = (type) => SIGNS[type] ?? '📄';

// Pictures, videos and audio go into the photo grid; every other file is a row.
export const isGridFile = (file) =>
  file.file_type === 'image' || file.file_type === 'video' || file.file_type === 'audio';

// "2024-05-01 …" → "2024年05月"; no date → "未知日期".
export function monthLabel(modifiedAt) {
  if (!modifiedAt) return '未知日期';
  return String(modifiedAt).slice(0, 7).replace('-', '年') + '月';
}

// Files grouped by month label, groups in descending label order, files in their given order.
export function groupByMonth(files) {
  const groups = new Map();
  for (const file of files) {
    const label = monthLabel(file.modified_at);
    if (!groups.has(label)) groups.set(label, []);
    groups.get(label).push(file);
  }
  return [...groups]
    .sort(([a], [b]) => compareText(b, a))
    .map(([label, list]) => ({ label, media: list.filter(isGridFile), others: list.filter((f) => !isGridFile(f)) }));
}

// The year of a modified_at text (its first four characters), or null.
export function yearOf(modifiedAt) {
  if (!modifiedAt) return null;
  const year = parseInt(String(modifiedAt).slice(0, 4), 10);
  return Number.isFinite(year) ? year : null;
}

// Catalogue rows carry "id"; the shared components read "file_id".
export const withFileIds = (files) => files.map((f) => (f.file_id != null ? f : { ...f, file_id: f.id }));
