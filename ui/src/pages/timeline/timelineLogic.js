// Pure logic of the timeline page: its file types, year groups, paging and the preview list.
import { compareText } from '../formats.js';

export const PAGE_SIZE = 150;

const TYPES = {
  all: { sign: '🗂️', label: '全部', unit: '项' },
  image: { sign: '🖼️', label: '图片', unit: '张' },
  video: { sign: '🎬', label: '视频', unit: '个' },
  document: { sign: '📄', label: '文档', unit: '份' },
  audio: { sign: '🎧', label: '音频', unit: '条' },
};

// A type missing from the table is shown as "all" (and still sent to the back end unchanged).
export const typeInfo = (type) => TYPES[type] ?? TYPES.all;

export const fileTypeArg = (type) => (type === 'all' ? null : type);

export const yearKey = (file) => (file?.modified_at ? String(file.modified_at).slice(0, 4) : '未知');

// The files grouped by year, the groups in descending order of the locale's text comparison
// ("未知" first, then the years from the latest down); files keep their order inside a group.
export function yearGroups(files) {
  const groups = new Map();
  for (const f of files) {
    const key = yearKey(f);
    if (!groups.has(key)) groups.set(key, []);
    groups.get(key).push(f);
  }
  return [...groups]
    .sort(([a], [b]) => compareText(b, a))
    .map(([year, list]) => ({ year, files: list }));
}

export const isTileFile = (f) => f.file_type === 'image' || f.file_type === 'video';

// The preview steps only through pictures: a video or document in its list would take it out of
// the preview.
export const previewList = (files) => files.filter((f) => f.file_type === 'image');

export const lastPage = (total) => Math.ceil((Number(total) || 0) / PAGE_SIZE) - 1;

// The answer of one load: the first 150 files, whether a next page exists, and the total.
export function pageOf(answer) {
  const files = Array.isArray(answer?.files) ? answer.files : [];
  return { files: files.slice(0, PAGE_SIZE), hasMore: files.length > PAGE_SIZE, total: Number(answer?.total) || 0 };
}
