// The fake back end of the page tests. It runs inside the page (put there with
// page.addInitScript(installFakeBackend, options) before the page loads) and answers the bridge's
// calls from a small catalogue. From the test:
//
//   window.__fake.calls                    [{ cmd, args }, …] in call order
//   window.__fake.emit(event, payload)     delivers an event to the page
//   window.__fake.reply(cmd, value)        answers cmd with value from now on
//   window.__fake.fail(cmd, text)          fails cmd with text from now on
//   window.__fake.emitOn(cmd, event, p)    emits event while cmd runs, before its answer
//   window.__fake.state                    the catalogue (sources, tags, files, fileTags, agreed, …)
//
// options: { agreed, autoIndex, onlineUsb, onlinePhones, sources, tags, files, fileTags, fail,
// reply } — each optional, with the small catalogue below as the default. Must stay
// self-contained: Playwright serialises the function into the page.
export function installFakeBackend(options = {}) {
  const state = {
    agreed: options.agreed ?? true,
    autoIndex: options.autoIndex ?? true,
    onlineUsb: options.onlineUsb ?? [],
    onlinePhones: options.onlinePhones ?? [],
    sources: options.sources ?? [
      { id: 'C盘', name: 'C盘', display_name: 'C盘', source_type: 'local', icon: '💻', is_connected: true, file_count: 1234 },
      { id: 'E盘', name: 'E盘', display_name: 'E盘', source_type: 'usb', icon: '💾', is_connected: false, file_count: 5 },
      { id: 'baidu', name: '百度网盘', display_name: '百度网盘', source_type: 'cloud', icon: '☁️', is_connected: true, file_count: 42 },
    ],
    tags: options.tags ?? [
      { id: 1, name: '家庭', icon: '🏠', color: '#4a90d9', count: 2 },
      { id: 2, name: '旅行', icon: '✈️', color: '#e67e22', count: 0 },
    ],
    files: options.files ?? [
      { file_id: 11, file_path: '/media/c/a.jpg', file_name: 'a.jpg', file_size: 10, file_type: 'image', source: 'C盘', modified_at: '2024-05-01 10:00:00' },
      { file_id: 12, file_path: '/media/c/b.mp4', file_name: 'b.mp4', file_size: 20, file_type: 'video', source: 'C盘', modified_at: '2023-01-01 10:00:00' },
    ],
    fileTags: options.fileTags ?? { 11: [1] },
    nextTagId: 100,
  };
  const calls = [];
  const replies = { ...(options.reply ?? {}) };
  const failures = { ...(options.fail ?? {}) };
  const during = {};
  let deliver = () => {};
  const fileByPath = (p) => state.files.find((f) => f.file_path === p);
  const tagsOfFile = (id) =>
    (state.fileTags[id] ?? []).map((tid) => ({ ...state.tags.find((t) => t.id === tid), count: 0 })).filter((t) => t.id != null);

  const commands = {
    get_storage_path: () => '/fake/data',
    get_privacy_agreed: () => state.agreed,
    set_privacy_agreed: () => {
      state.agreed = true;
      return null;
    },
    init_device_info: () => null,
    ai_ensure_loaded: () => null,
    get_auto_index: () => state.autoIndex,
    get_online_usb: () => state.onlineUsb,
    get_online_phones: () => state.onlinePhones,
    detect_available_sources: () => state.sources,
    get_tags: () => state.tags,
    get_file_tags: ({ fileId }) => tagsOfFile(fileId),
    get_thumbnail: () => null,
    scan_source: () => 0,
    index_phone_files: () => null,
    open_in_system_player: () => null,
    'plugin:window|close': () => null,
    'plugin:opener|open_url': () => null,
    add_tag_to_file: ({ filePath, tagId }) => {
      const f = fileByPath(filePath);
      if (!f) throw '文件未找到';
      const list = (state.fileTags[f.file_id] ??= []);
      if (!list.includes(tagId)) {
        list.push(tagId);
        state.tags.find((t) => t.id === tagId).count++;
      }
      return null;
    },
    remove_tag_from_file: ({ filePath, tagId }) => {
      const f = fileByPath(filePath);
      if (!f) throw '文件未找到';
      state.fileTags[f.file_id] = (state.fileTags[f.file_id] ?? []).filter((t) => t !== tagId);
      return null;
    },
    create_tag: ({ name, icon, color }) => {
      const tag = { id: state.nextTagId++, name, icon, color, count: 0 };
      state.tags.push(tag);
      return tag;
    },
    delete_file: ({ filePath }) => {
      state.files = state.files.filter((f) => f.file_path !== filePath);
      return { success: true, message: '文件已删除' };
    },
  };

  window.__fake = {
    calls,
    state,
    emit: (event, payload = null) => deliver(event, JSON.parse(JSON.stringify(payload))),
    reply: (cmd, value) => {
      replies[cmd] = value;
      delete failures[cmd];
    },
    fail: (cmd, text) => {
      failures[cmd] = text;
    },
    emitOn: (cmd, event, payload = null) => {
      during[cmd] = [event, payload];
    },
  };
  window.__kolvanetFakeBackend = {
    start(d) {
      deliver = d;
    },
    async call(cmd, args) {
      calls.push({ cmd, args: JSON.parse(JSON.stringify(args ?? {})) });
      if (during[cmd]) deliver(during[cmd][0], JSON.parse(JSON.stringify(during[cmd][1])));
      if (cmd in failures) throw failures[cmd];
      if (cmd in replies) return JSON.parse(JSON.stringify(replies[cmd]));
      const body = commands[cmd];
      if (!body) throw `Command ${cmd} not found`;
      const value = body(args ?? {});
      return value === undefined ? null : JSON.parse(JSON.stringify(value));
    },
  };
}
