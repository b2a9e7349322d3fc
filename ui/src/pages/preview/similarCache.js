// Similar pictures by file id, for the page's lifetime: the preview and the find-similar view
// share it, so stepping back and forth never searches again. "AI_LOADING" opens the model notice.
import { invoke } from '../../bridge/index.js';
import { statusStore } from '../../frame/stores.js';

export function createSimilarCache() {
  const hits = new Map();
  return {
    get: (fileId) => hits.get(fileId),
    async fetch(fileId) {
      const mark = statusStore.aiAsked();
      try {
        const answer = await invoke('ai_similar_images', { fileId, limit: 50 });
        const list = Array.isArray(answer) ? answer : [];
        hits.set(fileId, list);
        return list;
      } catch (err) {
        if (err === 'AI_LOADING') statusStore.aiNeeded(mark);
        throw err;
      }
    },
  };
}

// The text of a failure: the engine's "not loaded yet" code as words, else the text itself, else its
// message, else a fixed one.
export const NOT_READY_TEXT = 'AI 模型尚未就绪，暂时无法查找相似图片';
export const failureText = (err) =>
  err === 'AI_LOADING' ? NOT_READY_TEXT : typeof err === 'string' && err ? err : err?.message || 'AI 引擎加载失败';
