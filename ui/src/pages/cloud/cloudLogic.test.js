import { describe, expect, it } from 'vitest';
import { doneMessage } from './cloudLogic.js';

describe('doneMessage', () => {
  it('says "索引完成" only for a run that read the whole drive', () => {
    const cases = [
      [{ complete: true, failed_folders: 0, error: null }, '百度网盘索引完成！'],
      [{ complete: false, failed_folders: 3, error: null }, '百度网盘索引未完成：3 个文件夹无法完整读取，其中的文件未被删除'],
      [
        { complete: false, failed_folders: 1, skipped_entries: 2, error: null },
        '百度网盘索引未完成：1 个文件夹无法完整读取，其中的文件未被删除（2 个条目无法识别，已跳过）',
      ],
      // A payload that left entries out is never "complete", whatever else it says.
      [
        { complete: true, failed_folders: 0, skipped_entries: 1, error: null },
        '百度网盘索引未完成：0 个文件夹无法完整读取，其中的文件未被删除（1 个条目无法识别，已跳过）',
      ],
      [{ complete: false, failed_folders: 0, error: 'HTTP 500' }, '索引失败: HTTP 500（未删除任何文件）'],
    ];
    for (const [done, text] of cases) expect(doneMessage('baidu', done)).toBe(text);
    expect(doneMessage('ali', { complete: false, failed_folders: 1, error: null })).toContain('阿里云盘索引未完成');
  });
});
