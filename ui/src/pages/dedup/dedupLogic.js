// Pure logic of the duplicate clean-up page: the layers, the progress texts, the chip states, and
// what a deletion leaves of the loaded page.
import { durationText, withSeparators } from '../formats.js';

export const PAGE_SIZE = 30;

// The analysed layers in tab and completion order, then the event tab.
export const LAYERS = [
  { key: 'sha256', label: '完全相同', progressName: '完全相同' },
  { key: 'phash', label: '视觉相似', progressName: '视觉相似' },
  { key: 'video', label: '视频相似', progressName: '视频相似' },
  { key: 'document', label: '文档相似', progressName: '文档相似' },
  { key: 'filename', label: '疑似复制', progressName: '文件名去重' },
  { key: 'semantic', label: '语义去重', progressName: '语义去重' },
];
export const TABS = [...LAYERS, { key: 'event', label: '事件整理' }];
export const ANALYSED = LAYERS.map((l) => l.key);

// The page-made progress after a layer completes.
export function completedMessage(key) {
  const at = ANALYSED.indexOf(key);
  if (at < 0 || at === ANALYSED.length - 1) return '分析完成';
  return '已完成' + LAYERS[at].progressName + '，正在处理' + LAYERS[at + 1].progressName + '...';
}

// The progress panel's figures: whole percentage, elapsed time, and the remaining-time text. Before
// anything is counted there is nothing to estimate from: it says so rather than "即将完成".
export function progressFigures({ current = 0, total = 0, elapsed_secs = 0 } = {}) {
  const percent = total > 0 ? Math.round((current / total) * 100) : 0;
  const estimate = current > 0 ? Math.round((elapsed_secs / current) * (total - current)) : 0;
  let remaining = '即将完成';
  if (estimate > 0) remaining = '预计剩余 ' + durationText(estimate);
  else if (!(current > 0)) remaining = '正在估算剩余时间';
  return { percent, elapsed: '已用时 ' + durationText(Math.round(elapsed_secs)), remaining };
}

// What each step of a layer does, in the user's words (the back end's messages name hashes and trees).
const STEPS = {
  prescreen: '比对文件首尾',
  hashing: { sha256: '计算文件指纹', phash: '计算图片特征' },
  extracting: { video: '提取视频关键帧', document: '提取文档文字' },
  loading: '读取内容特征',
  comparing: '比对中',
  done: '整理结果',
};

// The progress message: the layer's name, its step and the count so far ("完全相同：计算文件指纹 120/3,400");
// a layer or step this page does not know keeps the back end's own message.
export function progressMessage({ layer, phase, current = 0, total = 0, message = '' } = {}) {
  const named = LAYERS.find((l) => l.key === layer);
  const step = typeof STEPS[phase] === 'string' ? STEPS[phase] : STEPS[phase]?.[layer];
  if (!named || !step) return message;
  const count = total > 0 ? ' ' + withSeparators(current) + '/' + withSeparators(total) : '';
  return named.progressName + '：' + step + count;
}

// Why a layer could not read some of its files, in the user's words, by the reasons the back end names.
const UNREAD_REASONS = {
  no_reader: 'PDF 读取程序缺失或无法启动',
  over_budget: '超出时间或内存限制',
  reader_crashed: 'PDF 读取程序异常退出',
  unreadable: '文件无法读取或已损坏',
};
const UNREAD_NOUNS = { document: '文档', video: '视频', phash: '图片' };

// The line of a layer whose summary says it could not read some files ("" when it read them all):
// "有 3 个文档无法读取，未参与比对：PDF 读取程序缺失或无法启动 2 个，文件无法读取或已损坏 1 个".
export function unreadText(layer, unread) {
  const count = Number(unread?.count) || 0;
  if (count <= 0) return '';
  const reasons = Object.entries(unread.reasons ?? {})
    .filter(([, n]) => Number(n) > 0)
    .map(([key, n]) => (UNREAD_REASONS[key] ?? key) + ' ' + withSeparators(Number(n)) + ' 个');
  const noun = UNREAD_NOUNS[layer] ?? '文件';
  return '有 ' + withSeparators(count) + ' 个' + noun + '无法读取，未参与比对' + (reasons.length ? '：' + reasons.join('，') : '');
}

// Which entry the smart-selection box shows: the one the selection is ('copies': every copy of the
// page, 'page': every file of it), else none, so that either entry can be chosen.
export function smartChoiceOf(files, selected) {
  if (selected.size === 0 || files.length === 0) return '';
  const same = (list) => list.length === selected.size && list.every((f) => selected.has(f.file_id));
  if (same(files.filter((f) => !f.is_best))) return 'copies';
  if (same(files)) return 'page';
  return '';
}

// The state a source chip shows.
export function chipState(source, analysedSources) {
  if (!source.is_connected) return '·离线';
  return analysedSources.has(source.name) ? '·已去重' : '·未去重';
}

// The sources a first visit ticks: every connected one, so that the analysis can start at once.
export const connectedNames = (sources) => sources.filter((s) => s.is_connected).map((s) => s.name);

// The scope bar's summary of the selection.
export function scopeText(selected, sources) {
  const all = sources.length > 0 && sources.every((s) => selected.has(s.name));
  return all || sources.length === 0 ? '全部来源' : selected.size + '/' + sources.length + ' 个来源';
}

// The `sources` argument of run_all_dedup: the selected names when fewer than all listed, else null.
export function sourcesArgument(selected, sources) {
  const names = sources.map((s) => s.name).filter((n) => selected.has(n));
  return names.length < sources.length ? names : null;
}

export const pageCount = (groupCount) => Math.max(1, Math.ceil((Number(groupCount) || 0) / PAGE_SIZE));

// What a deletion leaves: the groups without the removed ids (their sizes summed again), each group
// with fewer than two files dropped, and what the page does next: 'keep' (groups remain), 'next'
// (load the next page), or a clean-up marker ('all' when a best copy went, else 'copies').
export function afterDeletion(groups, removedIds, { page, pages }) {
  const removed = new Set(removedIds);
  const bestRemoved = groups.some((g) => g.files.some((f) => removed.has(f.file_id) && f.is_best));
  const left = groups
    .map((g) => {
      if (!g.files.some((f) => removed.has(f.file_id))) return g;
      const files = g.files.filter((f) => !removed.has(f.file_id));
      return { ...g, files, total_size_bytes: files.reduce((n, f) => n + (Number(f.file_size) || 0), 0) };
    })
    .filter((g) => g.files.length >= 2);
  if (left.length > 0) return { groups: left, next: 'keep' };
  if (bestRemoved && page < pages) return { groups: left, next: 'next' };
  return { groups: left, next: bestRemoved ? 'all' : 'copies' };
}
