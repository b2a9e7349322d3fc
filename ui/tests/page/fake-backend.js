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
// options: { agreed, autoIndex, onlineUsb, onlinePhones, sources, tags, files, fileTags, drives,
// consent, memories, scanTimes, fail, reply } — each optional, with the small catalogue below as
// the default. consent null answers as the back end does (given once the catalogue has files).
// Must stay self-contained: Playwright serialises the function into the page.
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
    drives: options.drives ?? [{ letter: 'C盘', label: '', drive_type: '本地磁盘', drive_kind: 'Fixed', free_gb: 0, total_gb: 0 }],
    consent: options.consent ?? null,
    memories: options.memories ?? [],
    scanTimes: options.scanTimes ?? { local: null, cloud: null },
    nextTagId: 100,
  };
  const calls = [];
  const replies = { ...(options.reply ?? {}) };
  const failures = { ...(options.fail ?? {}) };
  const during = {};
  let deliver = () => {};
  const fileByPath = (p) => state.files.find((f) => f.file_path === p);
  // A catalogue row as the listing commands answer it, and the listing order (newest first, undated last).
  const fileItem = (f) => ({ id: f.file_id, file_path: f.file_path, file_name: f.file_name, file_size: f.file_size, file_type: f.file_type, source: f.source, modified_at: f.modified_at ?? null });
  const tagsOfFile = (id) =>
    (state.fileTags[id] ?? []).map((tid) => ({ ...state.tags.find((t) => t.id === tid), count: 0 })).filter((t) => t.id != null);

  // Catalogue queries over state.files, as the back end answers them.
  const TYPES = ['image', 'document', 'video', 'audio', 'software', 'other'];
  const MEDIA = ['image', 'video', 'document', 'audio'];
  const yearOf = (f) => (f.modified_at ? Number(String(f.modified_at).slice(0, 4)) : null);
  const newestFirst = (a, b) => String(b.modified_at ?? '').localeCompare(String(a.modified_at ?? ''));
  const sortedNewestFirst = (rows) => [...rows].sort(newestFirst);
  const ofType = (list, type) => (type == null || type === '' || type === 'all' ? list : list.filter((f) => f.file_type === type));
  const countOf = (list, type) => list.filter((f) => f.file_type === type).length;
  // The back end's texts for a path that is not catalogued and for a tag name already taken.
  const NO_ROWS = 'Query returned no rows';
  const UNIQUE_NAME = 'UNIQUE constraint failed: tags.name';
  // A 1×1 PNG, for full pictures.
  const PIXEL = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==';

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
    // Catalogue queries of the source, preview and tag pages, answered from state.files.
    get_files_by_source: ({ source, fileType, yearFrom, yearTo, offset, limit }) => {
      const year = (f) => (f.modified_at ? parseInt(f.modified_at.slice(0, 4), 10) : null);
      const rows = sortedNewestFirst(state.files.filter((f) => f.source === source))
        .filter((f) => fileType == null || fileType === 'all' || f.file_type === fileType)
        .filter((f) => year(f) == null || ((yearFrom == null || year(f) >= yearFrom) && (yearTo == null || year(f) <= yearTo)));
      const page = limit == null ? rows : rows.slice(offset ?? 0, (offset ?? 0) + limit);
      return { files: page.map(fileItem), total: rows.length };
    },
    get_source_stats: ({ source }) => {
      const rows = state.files.filter((f) => f.source === source);
      const count = (t) => rows.filter((f) => f.file_type === t).length;
      const years = rows.map((f) => (f.modified_at ? parseInt(f.modified_at.slice(0, 4), 10) : null)).filter((y) => y != null);
      const early = years.filter((y) => y >= 2000);
      return {
        total: rows.length,
        image_count: count('image'),
        document_count: count('document'),
        video_count: count('video'),
        audio_count: count('audio'),
        software_count: count('software'),
        other_count: count('other'),
        total_size: rows.reduce((n, f) => n + (f.file_size ?? 0), 0),
        min_year: early.length ? Math.min(...early) : null,
        max_year: years.length ? Math.max(...years) : null,
      };
    },
    get_file_detail: ({ filePath }) => {
      const f = fileByPath(filePath);
      if (!f) return null;
      // The back end's fields, in its order; EXIF values the test file gives fill them.
      const detail = { file_id: f.file_id, file_name: f.file_name, file_path: f.file_path, file_size: f.file_size, file_type: f.file_type, source: f.source, modified_at: f.modified_at ?? null };
      for (const key of ['taken_at', 'camera_model', 'focal_length', 'aperture', 'iso', 'gps_lat', 'gps_lng', 'gps_place', 'width', 'height']) detail[key] = f[key] ?? null;
      return detail;
    },
    get_adjacent_files: ({ filePath, count }) => {
      const f = fileByPath(filePath);
      const day = (x) => (x.taken_at ?? x.modified_at ?? '').slice(0, 10);
      if (!f || !day(f)) return [];
      return state.files
        .filter((x) => (x.file_type === 'image' || x.file_type === 'video') && day(x) === day(f))
        .sort((a, b) => String(a.taken_at ?? a.modified_at).localeCompare(String(b.taken_at ?? b.modified_at)))
        .slice(0, count ?? 10)
        .map((x) => ({ file_path: x.file_path, file_name: x.file_name }));
    },
    get_files_by_tag: ({ tagId }) => sortedNewestFirst(state.files.filter((f) => (state.fileTags[f.file_id] ?? []).includes(tagId))).map(fileItem),
    // An unknown id changes nothing and succeeds, as the back end's UPDATE does.
    update_tag: ({ id, name, icon, color }) => {
      const tag = state.tags.find((t) => t.id === id);
      if (!tag) return null;
      if (name != null && state.tags.some((t) => t !== tag && t.name === name)) throw UNIQUE_NAME;
      Object.assign(tag, name == null ? {} : { name }, icon == null ? {} : { icon }, color == null ? {} : { color });
      return null;
    },
    delete_tag: ({ id }) => {
      state.tags = state.tags.filter((t) => t.id !== id);
      for (const key of Object.keys(state.fileTags)) state.fileTags[key] = state.fileTags[key].filter((t) => t !== id);
      return null;
    },
    ai_similar_images: () => [],
    get_thumbnail: () => null,
    scan_source: () => 0,
    index_phone_files: () => null,
    open_in_system_player: () => null,
    'plugin:window|close': () => null,
    'plugin:opener|open_url': () => null,
    add_tag_to_file: ({ filePath, tagId }) => {
      const f = fileByPath(filePath);
      if (!f) throw NO_ROWS;
      if (!state.tags.some((t) => t.id === tagId)) throw 'FOREIGN KEY constraint failed';
      const list = (state.fileTags[f.file_id] ??= []);
      if (!list.includes(tagId)) {
        list.push(tagId);
        state.tags.find((t) => t.id === tagId).count++;
      }
      return null;
    },
    remove_tag_from_file: ({ filePath, tagId }) => {
      const f = fileByPath(filePath);
      if (!f) throw NO_ROWS;
      const list = state.fileTags[f.file_id] ?? [];
      if (list.includes(tagId)) state.tags.find((t) => t.id === tagId).count--;
      state.fileTags[f.file_id] = list.filter((t) => t !== tagId);
      return null;
    },
    create_tag: ({ name, icon, color }) => {
      if (state.tags.some((t) => t.name === name)) throw UNIQUE_NAME;
      const tag = { id: state.nextTagId++, name, icon, color, count: 0 };
      state.tags.push(tag);
      return tag;
    },
    get_db_stats: () => ({
      total_files: state.files.length,
      indexed_files: 0,
      total_size: state.files.reduce((sum, f) => sum + (f.file_size ?? 0), 0),
      image_count: countOf(state.files, 'image'),
      video_count: countOf(state.files, 'video'),
      document_count: countOf(state.files, 'document'),
      audio_count: countOf(state.files, 'audio'),
      image_cover: ofType(state.files, 'image').slice(0, 5).map((f) => f.file_path),
      video_cover: ofType(state.files, 'video').slice(0, 5).map((f) => f.file_path),
    }),
    get_scan_times: () => state.scanTimes,
    has_auto_scan_consent: () => state.consent ?? state.files.length > 0,
    detect_drives: () => state.drives,
    start_auto_scan: () => {
      state.consent = true;
      return 0;
    },
    get_memories: () => state.memories,
    get_image_base64: () => PIXEL,
    search: ({ query, fileType, limit }) => {
      const q = String(query).toLowerCase();
      const hits = state.files.filter((f) => f.file_name.toLowerCase().includes(q)).sort(newestFirst);
      const counts = { all: hits.length };
      for (const t of TYPES) counts[t] = t === 'other' ? hits.filter((f) => !TYPES.slice(0, 5).includes(f.file_type)).length : countOf(hits, t);
      const results = ofType(hits, fileType)
        .slice(0, limit ?? 200)
        .map((f) => ({ file_name: f.file_name, file_path: f.file_path, file_size: f.file_size, file_type: f.file_type, source: f.source, modified_at: f.modified_at ?? null, similarity: null, ai_discovered: false }));
      return { results, counts, ai_discovered_count: 0, ai_degraded: false };
    },
    get_type_year_range: ({ fileType }) => {
      const years = ofType(state.files.filter((f) => MEDIA.includes(f.file_type)), fileType).map(yearOf).filter((y) => y >= 2000);
      return years.length ? { min_year: Math.min(...years), max_year: Math.max(...years) } : { min_year: null, max_year: null };
    },
    get_timeline_files: ({ fileType, yearFrom, yearTo, limit, offset }) => {
      let list = ofType(state.files.filter((f) => MEDIA.includes(f.file_type)), fileType);
      if (yearFrom != null) list = list.filter((f) => yearOf(f) == null || (yearOf(f) >= yearFrom && yearOf(f) <= (yearTo ?? yearFrom)));
      list = list.sort(newestFirst);
      const start = offset ?? 0;
      const files = list.slice(start, start + (limit ?? 2000)).map((f) => ({
        id: f.file_id ?? f.id, file_path: f.file_path, file_name: f.file_name, file_size: f.file_size, file_type: f.file_type, source: f.source, modified_at: f.modified_at ?? null,
      }));
      return { files, total: list.length };
    },
    delete_file: ({ filePath }) => {
      if (!fileByPath(filePath)) throw '文件未找到: ' + NO_ROWS;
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
