import { describe, expect, it } from 'vitest';
import {
  afterDeletion,
  chipState,
  completedMessage,
  connectedNames,
  pageCount,
  progressFigures,
  progressMessage,
  scopeText,
  smartChoiceOf,
  sourcesArgument,
  unreadText,
} from './dedupLogic.js';

describe('progress', () => {
  it('names the next layer after each one completes, and the end after the last', () => {
    expect(completedMessage('sha256')).toBe('已完成完全相同，正在处理视觉相似...');
    expect(completedMessage('document')).toBe('已完成文档相似，正在处理文件名去重...');
    expect(completedMessage('filename')).toBe('已完成文件名去重，正在处理语义去重...');
    expect(completedMessage('semantic')).toBe('分析完成');
  });

  it.each([
    [{ current: 0, total: 0, elapsed_secs: 0 }, 0, '已用时 0秒', '正在估算剩余时间'],
    [{ current: 0, total: 400, elapsed_secs: 3 }, 0, '已用时 3秒', '正在估算剩余时间'],
    [{ current: 25, total: 100, elapsed_secs: 30 }, 25, '已用时 30秒', '预计剩余 1分30秒'],
    [{ current: 2, total: 3, elapsed_secs: 61 }, 67, '已用时 1分1秒', '预计剩余 31秒'],
    [{ current: 10, total: 10, elapsed_secs: 5 }, 100, '已用时 5秒', '即将完成'],
  ])('%o → %i%, %s, %s', (p, percent, elapsed, remaining) => {
    expect(progressFigures(p)).toEqual({ percent, elapsed, remaining });
  });

  // The layer's name and its step in words, never a hash's or a tree's technical name.
  it.each([
    [
      { layer: 'sha256', phase: 'hashing', current: 120, total: 3400, message: '计算 SHA-256: 120/3400' },
      '完全相同：计算文件指纹 120/3,400',
    ],
    [{ layer: 'phash', phase: 'hashing', current: 0, total: 0, message: '计算 pHash: 0' }, '视觉相似：计算图片特征'],
    [
      { layer: 'phash', phase: 'comparing', current: 0, total: 9, message: 'BK-tree 比较中，已加载 9 条哈希' },
      '视觉相似：比对中 0/9',
    ],
    [
      { layer: 'video', phase: 'extracting', current: 1, total: 2, message: '视频关键帧提取: 1/2' },
      '视频相似：提取视频关键帧 1/2',
    ],
    [
      { layer: 'filename', phase: 'comparing', current: 5, total: 10, message: '文件名比对中... 5/10' },
      '文件名去重：比对中 5/10',
    ],
    [{ layer: 'semantic', phase: 'later', current: 1, total: 2, message: '新的步骤' }, '新的步骤'],
    [{ layer: '', phase: '', current: 0, total: 0, message: '分析完成' }, '分析完成'],
  ])('%o reads %s', (p, text) => expect(progressMessage(p)).toBe(text));
});

describe('smart selection', () => {
  const files = [
    { file_id: 1, is_best: true },
    { file_id: 2, is_best: false },
    { file_id: 3, is_best: false },
  ];
  it.each([
    [[], ''],
    [[2, 3], 'copies'],
    [[1, 2, 3], 'page'],
    [[2], ''],
    [[1, 2], ''],
  ])('selected %j shows %j', (ids, choice) => expect(smartChoiceOf(files, new Set(ids))).toBe(choice));
});

describe('scope', () => {
  it('starts with every connected source', () => {
    expect(
      connectedNames([
        { name: 'C盘', is_connected: true },
        { name: 'E盘', is_connected: false },
        { name: 'D盘', is_connected: true },
      ]),
    ).toEqual(['C盘', 'D盘']);
  });
  const sources = [
    { name: 'C盘', is_connected: true },
    { name: 'E盘', is_connected: false },
  ];
  it('reads all, a part or none of the listed sources', () => {
    expect(scopeText(new Set(['C盘', 'E盘']), sources)).toBe('全部来源');
    expect(scopeText(new Set(['C盘']), sources)).toBe('1/2 个来源');
    expect(scopeText(new Set(), sources)).toBe('0/2 个来源');
    expect(sourcesArgument(new Set(['C盘', 'E盘']), sources)).toBe(null);
    expect(sourcesArgument(new Set(['E盘', 'gone']), sources)).toEqual(['E盘']);
  });
  it('marks offline, analysed and not analysed chips', () => {
    expect(chipState(sources[1], new Set(['E盘']))).toBe('·离线');
    expect(chipState(sources[0], new Set(['C盘']))).toBe('·已去重');
    expect(chipState(sources[0], new Set())).toBe('·未去重');
  });
});

describe('after a deletion', () => {
  const group = (id, ...files) => ({ group_id: id, files: files.map(([file_id, is_best]) => ({ file_id, is_best })) });
  const groups = [group('a', [1, true], [2, false], [3, false]), group('b', [4, true], [5, false])];

  it('keeps groups with two files left and drops the others', () => {
    const r = afterDeletion(groups, [3, 5], { page: 1, pages: 3 });
    expect(r.next).toBe('keep');
    expect(r.groups.map((g) => [g.group_id, g.files.map((f) => f.file_id)])).toEqual([['a', [1, 2]]]);
  });
  it.each([
    [[2, 3, 5], 1, 3, 'copies'],
    [[1, 2, 5], 2, 5, 'next'],
    [[1, 2, 5], 3, 3, 'all'],
  ])('removing %j on page %i of %i: %s', (ids, page, pages, next) => {
    expect(afterDeletion(groups, ids, { page, pages }).next).toBe(next);
  });
  it('counts pages of 30 groups, at least one', () => {
    expect([0, 30, 31].map(pageCount)).toEqual([1, 1, 2]);
  });
});

describe('files a layer could not read', () => {
  it.each([
    ['document', null, ''],
    ['document', { count: 0, reasons: {} }, ''],
    [
      'document',
      { count: 3, reasons: { no_reader: 2, unreadable: 1 } },
      '有 3 个文档无法读取，未参与比对：PDF 读取程序缺失或无法启动 2 个，文件无法读取或已损坏 1 个',
    ],
    ['document', { count: 1200, reasons: { over_budget: 1200 } }, '有 1,200 个文档无法读取，未参与比对：超出时间或内存限制 1,200 个'],
    ['document', { count: 1, reasons: { reader_crashed: 1 } }, '有 1 个文档无法读取，未参与比对：PDF 读取程序异常退出 1 个'],
    // A reason this page does not know keeps the back end's key; a layer without a noun says files.
    ['sha256', { count: 2, reasons: { later: 2 } }, '有 2 个文件无法读取，未参与比对：later 2 个'],
    ['video', { count: 1 }, '有 1 个视频无法读取，未参与比对'],
  ])('%s %o → %s', (layer, unread, text) => {
    expect(unreadText(layer, unread)).toBe(text);
  });
});
