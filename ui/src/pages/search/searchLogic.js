// Pure logic of the search page: its tabs, the lines of a result row and the header text.
import { shownPath } from '../../components/paths.js';
import { searchSize, similarityPercent } from '../formats.js';

export const SEARCH_TABS = [
  ['all', '📋', '全部'],
  ['image', '🖼️', '照片'],
  ['document', '📄', '文档'],
  ['video', '🎬', '视频'],
  ['audio', '🎧', '音频'],
  ['software', '📦', '软件资料'],
  ['other', '📋', '其他'],
];

export const EMPTY_COUNTS = { all: 0, image: 0, document: 0, video: 0, audio: 0, software: 0, other: 0 };

const TYPE_SIGNS = { image: '🖼️', video: '🎬', document: '📄', audio: '🎧', software: '📦', other: '📋' };
export const typeSign = (type) => TYPE_SIGNS[type] ?? '📄';

export const searchArgs = (query, tab, aiMode) => ({ query, fileType: tab === 'all' ? null : tab, limit: 500, aiMode });

const hasSimilarity = (item) => item.similarity !== null && item.similarity !== undefined;

// "2024-05-01 10:00 · 1.5 MB · 匹配度 87%"
export function detailLine(item) {
  let line = (item.modified_at ? item.modified_at + ' · ' : '') + searchSize(item.file_size);
  if (hasSimilarity(item)) line += ' · 匹配度 ' + similarityPercent(item.similarity);
  return line;
}

export const pathLine = (item) => (item.source ? item.source + ' · ' : '') + shownPath(item.file_path);

export const rightColumn = (item) =>
  hasSimilarity(item) ? similarityPercent(item.similarity) : searchSize(item.file_size);

export function headerInfo(query, counts, aiCount) {
  if (!query) return null;
  return '找到 ' + (counts.all ?? 0) + ' 个结果' + (aiCount > 0 ? '（含 ' + aiCount + ' 个 AI 发现）' : '');
}

// What the page says when the picture search could not run ('' when it ran): the models are not
// loaded yet ("AI_LOADING"), or the search's own failure text.
export function pictureFailure(aiError) {
  if (!aiError) return '';
  return aiError === 'AI_LOADING' ? 'AI 模型尚未就绪，暂时无法按画面内容搜索' : '图片搜索失败：' + aiError;
}
