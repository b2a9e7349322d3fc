// Pure logic of the settings page.

// An update is pending when the latest known version is set and is not the one the user declined.
export const updatePending = ({ latest, ignored }) => Boolean(latest) && latest !== ignored;

const LISTED = ['本地磁盘', '外部设备', '云盘'];

// The sidebar's sections of drives, devices and cloud drives, each entry with the removal it
// offers: "device" (an external device with rows), "cloud" (a cloud drive with rows) or none.
export function statsSections(sections) {
  return sections
    .filter((s) => LISTED.some((word) => s.title.includes(word)))
    .map((s) => ({
      title: s.title,
      items: s.items.map((item) => {
        const hasRows = typeof item.count === 'number' && item.count > 0;
        let removal = null;
        if (hasRows && s.title.includes('外部设备')) removal = 'device';
        else if (hasRows && s.title.includes('云盘')) removal = 'cloud';
        return { ...item, removal };
      }),
    }));
}

// The confirmation text of a removal.
export function removalQuestion(item) {
  return item.removal === 'device'
    ? '确定要移除「' + item.label + '」吗？将清除该设备下的 ' + item.count + ' 条索引数据。'
    : '确定要清除「' + item.label + '」的 ' + item.count + ' 条索引数据吗？';
}
