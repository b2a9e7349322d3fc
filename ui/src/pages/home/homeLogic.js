// Pure logic of the home page: memory kinds, the media wall's order, addresses, the status line
// and the scan tasks.
import { homeSize, withSeparators } from '../formats.js';

const KINDS = {
  exact: '🎂',
  week: '📅',
  month: '🗓️',
};

// The kind of a memory follows from its subtitle ("3年前的今天", "3年前的这个时候", "3年前的5月").
export function memoryKind(subtitle) {
  const text = String(subtitle ?? '');
  if (text.includes('今天')) return 'exact';
  if (text.includes('这个时候')) return 'week';
  return 'month';
}

export const memorySign = (kind) => KINDS[kind] ?? KINDS.month;

export const memoryAddress = (memory) =>
  '/memory-view?date=' + encodeURIComponent(memory?.title ?? '') + '&type=' + memoryKind(memory?.subtitle);

export const searchAddress = (text, aiMode) => {
  const q = String(text ?? '').trim();
  return q ? '/search?q=' + encodeURIComponent(q) + (aiMode ? '&ai=1' : '') : null;
};

// The four tiles of the media wall, largest count first; equal counts keep the order
// image, video, document, audio.
export function wallTiles(stats) {
  const s = stats ?? {};
  const covers = (list) => (Array.isArray(list) ? list.filter((p) => typeof p === 'string' && p) : []);
  const tiles = [
    { type: 'image', sign: '🖼️', label: '图片', count: Number(s.image_count) || 0, covers: covers(s.image_cover) },
    { type: 'video', sign: '🎬', label: '视频', count: Number(s.video_count) || 0, covers: covers(s.video_cover) },
    { type: 'document', sign: '📄', label: '文档', count: Number(s.document_count) || 0, covers: [] },
    { type: 'audio', sign: '🎧', label: '音频', count: Number(s.audio_count) || 0, covers: [] },
  ];
  return tiles
    .map((tile, order) => ({ tile, order }))
    .sort((a, b) => b.tile.count - a.tile.count || a.order - b.order)
    .map(({ tile }) => tile);
}

// Scan tasks: { id, status: 'running' | 'done' | 'error', phase, current, total, resultCount, errorMsg }.
export const newTask = (id) => ({
  id,
  status: 'running',
  phase: '正在扫描文件...',
  current: 0,
  total: 0,
  resultCount: 0,
  errorMsg: '',
});

// Ends a running task; seq orders the endings, so the last task to finish is known.
export const finishTask = (tasks, id, status, seq, { resultCount = 0, errorMsg = '' } = {}) =>
  tasks.map((t) =>
    t.id === id && t.status === 'running' ? { ...t, status, resultCount, errorMsg, finishedSeq: seq } : t,
  );

export const allFinished = (tasks) => tasks.length > 0 && tasks.every((t) => t.status !== 'running');

// How long a finished task list stays on screen: 3 s when the last task to finish succeeded,
// 4 s when it failed.
export function clearDelay(tasks) {
  const last = tasks.reduce((a, t) => ((t.finishedSeq ?? -1) > (a?.finishedSeq ?? -1) ? t : a), null);
  return last?.status === 'error' ? 4000 : 3000;
}

// The status line's text pieces, or null for the no-data form.
export function statusPieces(stats, scanTimes) {
  const total = Number(stats?.total_files) || 0;
  if (total <= 0) return null;
  const pieces = [
    '已索引 ' + withSeparators(total) + ' 个文件',
    '(' +
      withSeparators(stats.image_count) +
      ' 张照片 · ' +
      (Number(stats.video_count) || 0) +
      ' 视频 · ' +
      (Number(stats.document_count) || 0) +
      ' 文档)',
    ' · 总大小 ' + homeSize(stats.total_size),
  ];
  if (scanTimes?.local) pieces.push(' · 上次扫描 ' + scanTimes.local);
  return pieces;
}
