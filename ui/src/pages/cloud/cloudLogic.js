// Pure logic of the cloud drive pages: who each provider is, what its index run calls, which panel
// shows, and how a pasted cookie is read.

export const PROVIDERS = {
  baidu: {
    name: '百度网盘',
    logo: '/baidu-logo.jpeg',
    read: 'get_baidu_cookie',
    check: (cookie) => ['get_baidu_quota', { cookie }],
    index: (cookie) => ['index_baidu_files', { cookie }],
    missing: '未找到已保存的 Cookie，是否重新粘贴 Cookie 验证？',
    expired: 'Cookie 已过期，是否重新粘贴 Cookie 验证？',
    done: '百度网盘索引完成！',
  },
  ali: {
    name: '阿里云盘',
    logo: '/ali-logo.jpg',
    read: 'get_ali_token',
    check: (token) => ['verify_ali_token', { token }],
    index: () => ['index_ali_files', {}],
    missing: '未找到已保存的 token，请重新粘贴',
    expired: 'Token 已过期，是否重新粘贴 token 验证？',
    done: '阿里云盘索引完成！',
  },
  weiyun: {
    name: '腾讯微云',
    logo: '/weiyun-logo.png',
    read: 'get_weiyun_cookie',
    check: (cookie) => ['verify_weiyun_cookie', { cookie }],
    index: (cookie) => ['index_weiyun_files', { cookie }],
    missing: '未找到已保存的 Cookie，请重新粘贴',
    expired: 'Cookie 已过期，是否重新粘贴 Cookie 验证？',
    done: '腾讯微云索引完成！',
  },
};

// The provider's display name, which is also the catalogue source name of its files.
export const displayName = (id) => PROVIDERS[id]?.name ?? (id || '未知云盘');

// A pasted Baidu cookie: trimmed, full-width semicolons made ASCII.
export const normaliseCookie = (text) => String(text ?? '').trim().replaceAll('；', ';');

// A message line reads as an error when it speaks of a failure.
export const isErrorMessage = (text) => String(text ?? '').includes('失败');

// Whether the drive counts as connected: a cookie known (Baidu, Weiyun), the token saved (Aliyun);
// any other id needs nothing.
export function isConnected(id, connection) {
  if (id === 'baidu' || id === 'weiyun') return Boolean(connection?.cookie);
  if (id === 'ali') return connection === true;
  return true;
}

// The result line of an index run from its "cloud-index:done" payload: "…索引完成！" only for a run
// that read the whole drive and every entry of it; otherwise how many folders could not be read in
// full (nothing of them was removed) and how many entries were left out, or why the run failed (it
// removed nothing).
export function doneMessage(id, done) {
  const provider = PROVIDERS[id];
  const name = displayName(id);
  if (done?.error != null) return '索引失败: ' + String(done.error) + '（未删除任何文件）';
  const skipped = Number(done?.skipped_entries) || 0;
  if (done?.complete === false || skipped > 0) {
    const n = Number(done.failed_folders) || 0;
    const left = skipped > 0 ? `（${skipped} 个条目无法识别，已跳过）` : '';
    return `${name}索引未完成：${n} 个文件夹无法完整读取，其中的文件未被删除${left}`;
  }
  return provider?.done ?? name + '索引完成！';
}
