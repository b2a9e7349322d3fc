// Small shared pieces of the pages: card gradients, the deletable-source rule, the preview
// browsing list, the memories cache and a file record's id.

export const CARD_GRADIENTS = [
  ['#667eea', '#764ba2'],
  ['#f093fb', '#f5576c'],
  ['#4facfe', '#00f2fe'],
  ['#43e97b', '#38f9d7'],
  ['#fa709a', '#fee140'],
  ['#a18cd1', '#fbc2eb'],
  ['#fccb90', '#d57eeb'],
  ['#e0c3fc', '#8ec5fc'],
  ['#a8d8ea', '#aa96da'],
  ['#f8b500', '#fceabb'],
  ['#11998e', '#38ef7d'],
  ['#fc5c7d', '#6a82fb'],
];

export function cardGradient(n) {
  const [a, b] = CARD_GRADIENTS[((n % 12) + 12) % 12];
  return `linear-gradient(135deg, ${a}, ${b})`;
}

// Files of a cloud drive, or of a drive or phone that is not connected, cannot be deleted here.
export function isDeletableSource(sourceType, connected) {
  if (sourceType === 'cloud') return false;
  if ((sourceType === 'usb' || sourceType === 'phone') && !connected) return false;
  return true;
}

// The question before deleting one file: it goes to the recycle bin and can be restored, except a
// phone's file, which the phone deletes for good.
export function deleteQuestion(name, source) {
  return String(source ?? '').startsWith('手机-')
    ? '确定要删除 ' + name + ' 吗？手机文件将直接删除，此操作不可撤销。'
    : '确定要将 ' + name + ' 移入回收站吗？可在回收站中恢复。';
}

export const fileIdOf = (file) => file?.file_id ?? file?.id ?? null;

// The list the preview page steps through: set just before a preview opens, emptied when it closes.
let previewList = null;
export const previewBrowsing = {
  get: () => previewList,
  set: (files) => {
    previewList = Array.isArray(files) ? { files } : null;
  },
  clear: () => {
    previewList = null;
  },
};

// The anniversary memories the home page last received; the memories view reads them.
let memories = [];
export const memoriesCache = {
  set(list) {
    memories = (Array.isArray(list) ? list : []).filter((m) => String(m?.memory_type ?? '').startsWith('anniversary'));
  },
  all: () => memories,
  find: (title) => memories.find((m) => m.title === title) ?? null,
};

export const TAG_ICONS = ['📌', '⭐', '👨👩👧', '✈️', '📜', '🐱', '🎓', '🍜', '🏠', '💼', '❤️'];
export const NEW_TAG_COLOR = '#4a90d9';
