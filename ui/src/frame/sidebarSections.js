// Pure logic of the source sidebar: sections built from the detected sources and tags, the item a
// path makes active, where an item leads, and the count adjustments after deletions and tagging.

export const DEFAULT_SOURCES = [
  {
    id: 'c-drive',
    name: 'C盘',
    display_name: 'C盘',
    source_type: 'local',
    icon: '📁',
    is_connected: true,
    file_count: 0,
  },
  {
    id: 'd-drive',
    name: 'D盘',
    display_name: 'D盘',
    source_type: 'local',
    icon: '📁',
    is_connected: true,
    file_count: 0,
  },
];

const CLOUD_ITEMS = [
  ['baidu', '百度网盘', '/baidu-logo.jpeg'],
  ['ali', '阿里云盘', '/ali-logo.jpg'],
  ['weiyun', '腾讯微云', '/weiyun-logo.png'],
];

// Texts from the back end may be missing or of another kind; the sidebar always gets texts.
function item(id, icon, label, extra = {}) {
  return {
    id: String(id ?? ''),
    icon: String(icon ?? ''),
    label: String(label ?? ''),
    active: false,
    offline: false,
    locked: false,
    ...extra,
  };
}

function tagItem(tag) {
  return item(`tag-${tag.id}`, tag.icon, tag.name, { count: tag.count });
}

function tagItems(tags) {
  return [item('tags-manage', '⚙️', '管理标签', { count: 0 }), ...tags.map(tagItem)];
}

export function buildSections(sources, tags) {
  const sections = [];
  const local = sources.filter((s) => s.source_type === 'local');
  if (local.length > 0) {
    sections.push({
      title: '💻 本地磁盘',
      items: local.map((s) => item(s.id, s.icon, s.display_name || s.name, { count: s.file_count })),
    });
  }
  const external = ['usb', 'phone'].flatMap((type) =>
    sources
      .filter((s) => s.source_type === type)
      .map((s) => item(s.id, s.icon, s.name, { count: s.file_count, offline: !s.is_connected })),
  );
  if (!sources.some((s) => s.source_type === 'phone')) {
    external.push(item('add-phone', '📱', '插入设备', { locked: true, count: 0 }));
  }
  sections.push({ title: '💾 外部设备', items: external });
  sections.push({
    title: '☁️ 云盘',
    items: CLOUD_ITEMS.map(([id, label, icon]) => {
      const source = sources.find((s) => s.id === id);
      return source && source.is_connected
        ? item(id, icon, label, { count: source.file_count })
        : item(id, icon, label, { locked: true });
    }),
  });
  sections.push({
    title: '✨ 智能功能',
    items: [item('ai-dedup', '🧹', 'AI 去重清理'), item('report', '📊', '数字资产报告')],
  });
  sections.push({
    title: '🏷️ 自定义标签',
    action: { label: '＋', itemId: 'tags-manage' },
    items: tagItems(tags),
  });
  sections.push({ title: '⚙️ 更多', items: [item('settings', '⚙️', '设置')] });
  return sections;
}

export const defaultSections = () => buildSections(DEFAULT_SOURCES, []);

function safeDecode(text) {
  try {
    return decodeURIComponent(text);
  } catch {
    return text;
  }
}

// The id of the sidebar item the current path belongs to, or null.
export function activeItemId(pathname) {
  let m = /^\/source\/([^/]+)$/.exec(pathname);
  if (m) return safeDecode(m[1]);
  m = /^\/cloud\/([^/]+)$/.exec(pathname);
  if (m) return safeDecode(m[1]);
  m = /^\/tag\/(\d+)$/.exec(pathname);
  if (m) return `tag-${m[1]}`;
  return { '/ai-dedup': 'ai-dedup', '/tags': 'tags-manage', '/report': 'report' }[pathname] ?? null;
}

// Where clicking an item leads, or null for an item that does nothing.
export function itemTarget(item) {
  const fixed = { settings: '/settings', 'tags-manage': '/tags', 'ai-dedup': '/ai-dedup', report: '/report' };
  if (item.id === 'add-phone') return null;
  if (fixed[item.id]) return fixed[item.id];
  if (['baidu', 'ali', 'weiyun'].includes(item.id)) return `/cloud/${item.id}`;
  const tag = /^tag-(\d+)$/.exec(item.id);
  if (tag) return `/tag/${tag[1]}?name=${encodeURIComponent(item.label)}`;
  // Source ids go into the path encoded, so ids holding "/" or "?" still reach their page.
  return `/source/${encodeURIComponent(item.id)}?${new URLSearchParams({ name: item.label })}`;
}

export function markActive(sections, activeId) {
  return sections.map((s) => ({ ...s, items: s.items.map((i) => ({ ...i, active: i.id === activeId })) }));
}

// Adds delta to the count of the source item labelled sourceLabel and of the tag items of tagIds.
export function adjustSectionCounts(sections, sourceLabel, tagIds, delta) {
  const tags = new Set(tagIds.map(String));
  return sections.map((s) => ({
    ...s,
    items: s.items.map((i) => {
      if (i.id === 'tags-manage' || typeof i.count !== 'number') return i;
      const tag = /^tag-(\d+)$/.exec(i.id);
      if (i.label === sourceLabel || (tag && tags.has(tag[1]))) return { ...i, count: i.count + delta };
      return i;
    }),
  }));
}

// Replaces the tag items of the tag section (the one that begins with "tags-manage").
export function replaceTagItems(sections, tags) {
  return sections.map((s) => (s.items[0]?.id === 'tags-manage' ? { ...s, items: tagItems(tags) } : s));
}
