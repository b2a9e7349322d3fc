import { describe, expect, it } from 'vitest';
import {
  activeItemId,
  adjustSectionCounts,
  buildSections,
  defaultSections,
  itemTarget,
  replaceTagItems,
} from './sidebarSections.js';

const src = (id, type, extra = {}) => ({
  id,
  name: id,
  display_name: '',
  source_type: type,
  icon: '💾',
  is_connected: true,
  file_count: 3,
  ...extra,
});
const tags = [{ id: 5, name: '家庭', icon: '🏠', color: '#fff', count: 7 }];
const titles = (sections) => sections.map((s) => s.title);
const ids = (section) => section.items.map((i) => i.id);

describe('sidebar sections', () => {
  it('orders the sections and leaves out the local one without local sources', () => {
    expect(titles(buildSections([src('E盘', 'usb')], []))).toEqual([
      '💾 外部设备',
      '☁️ 云盘',
      '✨ 智能功能',
      '🏷️ 自定义标签',
      '⚙️ 更多',
    ]);
    expect(titles(defaultSections())[0]).toBe('💻 本地磁盘');
    expect(ids(defaultSections()[0])).toEqual(['c-drive', 'd-drive']);
  });

  it.each([
    ['no phone: the locked add-phone item ends the external section', [src('E盘', 'usb')], ['E盘', 'add-phone']],
    [
      'drives before phones, and no add-phone with a phone',
      [src('phone-1', 'phone'), src('E盘', 'usb')],
      ['E盘', 'phone-1'],
    ],
  ])('%s', (_, sources, want) => {
    expect(ids(buildSections(sources, [])[0])).toEqual(want);
  });

  it('takes display_name for local sources, name otherwise, and marks disconnected drives offline', () => {
    const [local, external] = buildSections(
      [src('C盘', 'local', { display_name: '系统盘' }), src('E盘', 'usb', { is_connected: false })],
      [],
    );
    expect(local.items[0]).toMatchObject({ label: '系统盘', count: 3 });
    expect(external.items[0]).toMatchObject({ label: 'E盘', offline: true, count: 3 });
    expect(external.items[1]).toMatchObject({ id: 'add-phone', label: '插入设备', locked: true, count: 0 });
  });

  it.each([
    ['absent', [], { locked: true }, undefined],
    ['disconnected', [src('baidu', 'cloud', { is_connected: false })], { locked: true }, undefined],
    ['connected', [src('baidu', 'cloud', { file_count: 9 })], { locked: false }, 9],
  ])('a cloud drive that is %s', (_, sources, flags, count) => {
    const cloud = buildSections(sources, []).find((s) => s.title === '☁️ 云盘');
    expect(ids(cloud)).toEqual(['baidu', 'ali', 'weiyun']);
    expect(cloud.items[0]).toMatchObject(flags);
    expect(cloud.items[0].count).toBe(count);
  });

  it('puts the management item and the tags in the tag section, with its title action', () => {
    const section = buildSections([], tags).find((s) => s.title === '🏷️ 自定义标签');
    expect(section.action).toEqual({ label: '＋', itemId: 'tags-manage' });
    expect(section.items.map((i) => [i.id, i.label, i.count])).toEqual([
      ['tags-manage', '管理标签', 0],
      ['tag-5', '家庭', 7],
    ]);
  });
});

describe('paths and items', () => {
  it.each([
    ['/source/E%E7%9B%98', 'E盘'],
    ['/source/%E0%A4%A', '%E0%A4%A'],
    ['/cloud/baidu', 'baidu'],
    ['/tag/12', 'tag-12'],
    ['/tag/x', null],
    ['/ai-dedup', 'ai-dedup'],
    ['/tags', 'tags-manage'],
    ['/report', 'report'],
    ['/settings', null],
    ['/', null],
  ])('%s makes %s active', (path, id) => {
    expect(activeItemId(path)).toBe(id);
  });

  it.each([
    [{ id: 'add-phone', label: '插入设备' }, null],
    [{ id: 'settings', label: '设置' }, '/settings'],
    [{ id: 'tags-manage', label: '' }, '/tags'],
    [{ id: 'ai-dedup', label: '' }, '/ai-dedup'],
    [{ id: 'report', label: '' }, '/report'],
    [{ id: 'weiyun', label: '腾讯微云' }, '/cloud/weiyun'],
    [{ id: 'tag-3', label: '旅 行&' }, '/tag/3?name=%E6%97%85%20%E8%A1%8C%26'],
    [{ id: 'E盘', label: 'E盘 & 1' }, '/source/E%E7%9B%98?name=E%E7%9B%98+%26+1'],
    [{ id: 'phone/1', label: 'P' }, '/source/phone%2F1?name=P'],
  ])('%o leads to %s', (item, target) => {
    expect(itemTarget(item)).toBe(target);
    if (target?.startsWith('/source/')) expect(activeItemId(target.split('?')[0])).toBe(item.id);
  });
});

describe('count adjustment', () => {
  const sections = buildSections(
    [src('C盘', 'local', { display_name: 'C盘' })],
    [...tags, { id: 6, name: 'C盘', icon: '', color: '', count: 1 }],
  );
  const counts = (s) =>
    Object.fromEntries(
      s
        .flatMap((x) => x.items)
        .filter((i) => typeof i.count === 'number')
        .map((i) => [i.id, i.count]),
    );

  it.each([
    ["a deletion lowers the source and the file's tags", 'C盘', [5], -1, { C盘: 2, 'tag-5': 6, 'tag-6': 0 }],
    ['tagging touches the tag alone', '', [5], 1, { C盘: 3, 'tag-5': 8, 'tag-6': 1 }],
    ['tag ids may arrive as texts', '', ['6'], -1, { 'tag-6': 0 }],
  ])('%s', (_, label, tagIds, delta, want) => {
    expect(counts(adjustSectionCounts(sections, label, tagIds, delta))).toMatchObject({ ...want, 'tags-manage': 0 });
  });

  it('replaces the tag items only', () => {
    const next = replaceTagItems(sections, [{ id: 9, name: '新', icon: '📌', color: '', count: 0 }]);
    expect(ids(next.find((s) => s.title === '🏷️ 自定义标签'))).toEqual(['tags-manage', 'tag-9']);
    expect(next[0]).toBe(sections[0]);
  });
});
