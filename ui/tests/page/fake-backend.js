// The fake back end of the page tests. It runs inside the page (put there with
// page.addInitScript(installFakeBackend, options) before the page loads) and answers the bridge's
// calls from a small catalogue. From the test:
//
//   window.__fake.calls                    [{ cmd, args }, …] in call order
//   window.__fake.emit(event, payload)     delivers an event to the page
//   window.__fake.reply(cmd, value)        answers cmd with value from now on
//   window.__fake.fail(cmd, text)          fails cmd with text from now on
//   window.__fake.emitOn(cmd, event, p)    emits event while cmd runs, before its answer
//   window.__fake.hold(cmd)                later calls of cmd wait until window.__fake.release(cmd)
//   window.__fake.restore(cmd)             drops a reply or failure set for cmd
//   window.__fake.state                    the catalogue (sources, tags, files, fileTags, agreed, …)
//
// options: { agreed, autoIndex, onlineUsb, onlinePhones, sources, tags, files, fileTags, drives,
// consent, memories, scanTimes, deviceId, update, release, feedback, ai, fail, reply } — each optional,
// with the small catalogue below as the default. consent null answers as the back end does (given
// once the catalogue has files). deviceId defaults to a stored id once the agreement was given;
// update is the stored { latest, ignored }; release what the updater's check finds (null: none);
// feedback { unread, messages }; saveable { bytes, groups } of identical copies for the report,
// whose "now" is 2024-06-01 10:00 (UTC); cloud { baidu, ali, weiyun }: the stored credentials (null:
// none); cloudFiles { baidu, ali, weiyun }: what each drive's index run writes into the catalogue.
// cloudDone { baidu, ali, weiyun }: how each drive's run ends (default: complete).
// The drives accept the loopback fakes' own credentials, or cloudAccepts { baidu, ali, weiyun }.
// dedupSources: the sources of the duplicate page (default: from sources); dedupGroups { layer:
// [DedupGroup] }: the stored results of an analysis, which tests script with its events; clusters:
// the event clusters.
// ai: the picture-search engine { ready, loadFails, embedded: [file ids with an embedding] (default:
// every picture and video), similar: { fileId: [[fileId, similarity], …] } (the raw index's answer),
// pictures: { query: [[fileId, similarity], …] } (the whitened index's answer to a description) }.
// While not ready, the picture commands answer "AI_LOADING" and start a load that ends right after
// the answer with "ai:ready" (true, or false when loadFails).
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
    deviceId: options.deviceId ?? ((options.agreed ?? true) ? 'a1b2c3d4e5f60718' : ''),
    update: options.update ?? { latest: null, ignored: null },
    release: options.release ?? null,
    feedback: options.feedback ?? { unread: false, messages: [] },
    saveable: options.saveable ?? { bytes: 0, groups: 0 },
    ai: { ready: true, loadFails: false, similar: {}, pictures: {}, ...(options.ai ?? {}) },
    cloud: { baidu: null, ali: null, weiyun: null, ...(options.cloud ?? {}) },
    cloudFiles: options.cloudFiles ?? {},
    cloudDone: options.cloudDone ?? {},
    dedupSources: options.dedupSources ?? null,
    dedupGroups: options.dedupGroups ?? {},
    clusters: options.clusters ?? [],
    nextTagId: 100,
  };
  state.ai.embedded ??= (options.files ?? state.files).filter((f) => ['image', 'video'].includes(f.file_type)).map((f) => f.file_id);
  const calls = [];
  const replies = { ...(options.reply ?? {}) };
  const failures = { ...(options.fail ?? {}) };
  const during = {};
  const held = {};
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
  // The report's pictures, videos and documents untouched for a year before 2024-06-01, and its
  // ten largest.
  const REPORT_KINDS = ['image', 'video', 'document'];
  const dustFiles = () => state.files.filter((f) => f.modified_at && f.modified_at < '2023-06-01' && REPORT_KINDS.includes(f.file_type));
  const largeFiles = () =>
    state.files
      .filter((f) => REPORT_KINDS.includes(f.file_type))
      .sort((a, b) => (b.file_size ?? 0) - (a.file_size ?? 0))
      .slice(0, 10)
      .map((f) => ({ id: f.file_id, file_path: f.file_path, file_name: f.file_name, file_size: f.file_size, file_type: f.file_type, source: f.source }));
  // The back end's texts for a path that is not catalogued and for a tag name already taken.
  const NO_ROWS = 'Query returned no rows';
  const UNIQUE_NAME = 'UNIQUE constraint failed: tags.name';
  // The cloud drives: the credential each accepts, its source name, its failure texts.
  const CLOUD = {
    baidu: { name: '百度网盘', accepts: 'BDUSS=fake-baidu-session', refused: 'Baidu quota parse failed: BaiduQuotaResponse: missing field `total`' },
    ali: { name: '阿里云盘', accepts: 'rt-fake-start', refused: '解析响应失败: HTTP 400 Bad Request' },
    weiyun: { name: '腾讯微云', accepts: 'wyctoken=12345; p_skey=fake-weiyun-key; uin=o100', refused: 'Cookie 已过期，请重新获取' },
  };
  for (const [id, credential] of Object.entries(options.cloudAccepts ?? {})) CLOUD[id].accepts = credential;
  const checkCloud = (id, credential) => {
    if (credential !== CLOUD[id].accepts) throw CLOUD[id].refused;
    return null;
  };
  // An index run writes the drive's files and marks its source connected.
  const indexCloud = (id, credential) => {
    if (!credential && id === 'ali') throw '未找到阿里云盘 token，请先连接';
    checkCloud(id, credential);
    const name = CLOUD[id].name;
    const rows = state.cloudFiles[id] ?? [];
    state.files = state.files.filter((f) => f.source !== name).concat(rows.map((f) => ({ ...f, source: name })));
    const source = state.sources.find((x) => x.id === id);
    if (source) Object.assign(source, { is_connected: true, file_count: rows.length });
    else state.sources.push({ id, name, display_name: name, source_type: 'cloud', icon: '☁️', is_connected: true, file_count: rows.length });
    // The run goes on in the background and ends with its event, as the back end's does.
    const done = state.cloudDone?.[id] ?? { complete: true, failed_folders: 0, error: null };
    setTimeout(() => deliver('cloud-index:done', { current: rows.length, total: rows.length, phase: done.complete ? '索引完成' : '索引未完成', source: name, ...done }), 0);
    return null;
  };
  // A 1×1 PNG, for full pictures.
  const PIXEL = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==';

  // The picture-search engine: its background load and its hits as the back end answers them.
  let aiLoading = false;
  const startAiLoad = () => {
    if (state.ai.ready) return deliver('ai:ready', true);
    if (aiLoading) return undefined;
    aiLoading = true;
    setTimeout(() => {
      aiLoading = false;
      state.ai.ready = !state.ai.loadFails;
      deliver('ai:ready', state.ai.ready);
    }, 0);
    return undefined;
  };
  const requireAi = () => {
    if (state.ai.ready) return;
    startAiLoad();
    throw 'AI_LOADING';
  };
  const imageHits = (pairs, floor, omit, limit) =>
    pairs
      .filter(([id, similarity]) => similarity >= floor && id !== omit)
      .map(([id, similarity]) => [state.files.find((f) => f.file_id === id), similarity])
      .filter(([f]) => f && ['image', 'video'].includes(f.file_type))
      .map(([f, similarity]) => ({ file_id: f.file_id, file_name: f.file_name, file_path: f.file_path, file_type: f.file_type, source: f.source, taken_at: f.taken_at ?? null, similarity }))
      .sort((a, b) => b.similarity - a.similarity)
      .slice(0, limit);

  const commands = {
    get_storage_path: () => '/fake/data',
    get_privacy_agreed: () => state.agreed,
    set_privacy_agreed: () => {
      state.agreed = true;
      return null;
    },
    init_device_info: () => {
      state.deviceId ||= 'a1b2c3d4e5f60718';
      return null;
    },
    get_device_id: () => state.deviceId,
    ai_ensure_loaded: () => {
      startAiLoad();
      return null;
    },
    ai_is_ready: () => state.ai.ready,
    ai_get_embedding_status: () => {
      const total = state.files.filter((f) => ['image', 'video'].includes(f.file_type)).length;
      const done = state.ai.embedded.length;
      return { total, done, pending: Math.max(0, total - done), failed: 0 };
    },
    ai_search_images: ({ query, limit }) => {
      requireAi();
      return imageHits(state.ai.pictures[query] ?? [], 0.1, null, Math.min(limit ?? 50, 200));
    },
    get_auto_index: () => state.autoIndex,
    set_auto_index: ({ enabled }) => {
      state.autoIndex = enabled;
      return null;
    },
    // Settings: update state, feedback, removal of a source's rows and of everything.
    get_update_state: () => ({ ...state.update }),
    set_update_available: ({ version }) => {
      state.update.latest = version;
      return null;
    },
    mark_update_ignored: () => {
      if (state.update.latest != null) state.update.ignored = state.update.latest;
      return null;
    },
    'plugin:app|version': () => '1.8.0',
    'plugin:updater|check': () => state.release,
    'plugin:updater|download_and_install': () => null,
    check_feedback_unread: () => state.feedback.unread,
    get_feedback_messages: () => state.feedback.messages,
    mark_feedback_read: () => {
      state.feedback.unread = false;
      return null;
    },
    send_feedback: ({ content }) => {
      state.feedback.messages.push({ role: 'user', content, time: '2024-06-01 10:00:00' });
      return null;
    },
    // The rows of the source go; without keepSource the source itself goes, and a cloud drive's
    // stored credential goes in both cases.
    remove_source_data: ({ sourceName, keepSource }) => {
      const before = state.files.length;
      state.files = state.files.filter((f) => f.source !== sourceName);
      const cloud = { 百度网盘: 'baidu', 阿里云盘: 'ali', 腾讯微云: 'weiyun' }[sourceName];
      if (!keepSource) state.sources = state.sources.filter((x) => x.name !== sourceName);
      for (const x of state.sources) {
        if (x.name !== sourceName) continue;
        x.file_count = 0;
        if (cloud) x.is_connected = false;
      }
      if (cloud) state.cloud[cloud] = null;
      return before - state.files.length;
    },
    delete_all_data: () => {
      Object.assign(state, { files: [], tags: [], fileTags: {}, agreed: false, deviceId: '', consent: false, autoIndex: true });
      state.sources = state.sources.filter((x) => x.source_type === 'local').map((x) => ({ ...x, file_count: 0 }));
      state.update = { latest: null, ignored: null };
      state.cloud = { baidu: null, ali: null, weiyun: null };
      return null;
    },
    // The asset report over state.files, as the back end builds it.
    generate_report: () => {
      const files = state.files;
      const total = files.length;
      const size = files.reduce((n, f) => n + (f.file_size ?? 0), 0);
      const share = (part, whole) => (whole > 0 ? (part / whole) * 100 : 0);
      const bySource = new Map();
      for (const f of files) {
        const e = bySource.get(f.source) ?? { count: 0, bytes: 0 };
        e.count++;
        e.bytes += f.file_size ?? 0;
        bySource.set(f.source, e);
      }
      const sources = [...bySource].sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0))
        .map(([name, e]) => ({ name, count: e.count, size_gb: e.bytes / 1073741824, percentage: share(e.bytes, size) }));
      const classes = [['🖼️ 照片', 'image'], ['🎬 视频', 'video'], ['📄 文档', 'document']];
      const top_types = classes.map(([label, t]) => ({ label, count: countOf(files, t), percentage: share(countOf(files, t), total) }));
      const rest = total - top_types.reduce((n, t) => n + t.count, 0);
      top_types.push({ label: '📦 其他', count: rest, percentage: share(rest, total) });
      const dated = files.filter((f) => f.modified_at).map((f) => f.modified_at).sort();
      const years = new Map();
      for (const f of files.filter((x) => x.modified_at)) {
        const y = years.get(yearOf(f)) ?? { year: yearOf(f), photos: 0, videos: 0, documents: 0 };
        if (f.file_type === 'image') y.photos++;
        else if (f.file_type === 'video') y.videos++;
        else if (f.file_type === 'document') y.documents++;
        years.set(yearOf(f), y);
      }
      const dust = new Map();
      for (const f of dustFiles()) dust.set(yearOf(f), (dust.get(yearOf(f)) ?? 0) + 1);
      return {
        total_files: total,
        total_size_bytes: size,
        sources,
        top_types,
        time_span: dated.length ? dated[0].slice(0, 4) + ' \u2014 ' + dated.at(-1).slice(0, 4) : '未知',
        dust_years: [...dust].sort(([a], [b]) => b - a).map(([year, count]) => ({ year, count, label: year + ' 年' })),
        yearly_trend: [...years.values()].sort((a, b) => a.year - b.year),
        large_files: largeFiles(),
        saveable_bytes: state.saveable.bytes,
        saveable_groups: state.saveable.groups,
        generated_at: '2024-06-01 10:00',
      };
    },
    get_large_files: () => largeFiles(),
    get_dust_files_by_year: ({ year }) =>
      dustFiles()
        .filter((f) => yearOf(f) === year)
        .sort((a, b) => String(a.modified_at).localeCompare(String(b.modified_at)))
        .map((f) => ({
          id: f.file_id, file_path: f.file_path, file_name: f.file_name, file_size: f.file_size, file_type: f.file_type, source: f.source, modified_at: f.modified_at,
          years_untouched: Math.round(((Date.UTC(2024, 5, 1) - Date.parse(f.modified_at.slice(0, 10) + 'T00:00:00Z')) / 86400000 / 365) * 10) / 10,
        })),
    get_baidu_cookie: () => state.cloud.baidu,
    save_baidu_cookie: ({ cookie }) => {
      state.cloud.baidu = cookie;
      return null;
    },
    get_baidu_quota: ({ cookie }) => (checkCloud('baidu', cookie), [2199023255552, 1099511627776]),
    index_baidu_files: ({ cookie }) => indexCloud('baidu', cookie),
    get_ali_token: () => state.cloud.ali,
    save_ali_token: ({ token }) => {
      state.cloud.ali = token;
      return null;
    },
    verify_ali_token: ({ token }) => checkCloud('ali', token),
    index_ali_files: () => indexCloud('ali', state.cloud.ali),
    get_weiyun_cookie: () => state.cloud.weiyun,
    save_weiyun_cookie: ({ cookie }) => {
      state.cloud.weiyun = cookie;
      return null;
    },
    verify_weiyun_cookie: ({ cookie }) => checkCloud('weiyun', cookie),
    index_weiyun_files: ({ cookie }) => indexCloud('weiyun', cookie),
    // Duplicates: the run itself is scripted by the test with the dedup events.
    get_dedup_sources: () =>
      state.dedupSources ?? state.sources.map((x) => ({ name: x.name, total_files: x.file_count, is_connected: x.is_connected, source_type: x.source_type })),
    run_all_dedup: () => null,
    cancel_dedup: () => null,
    get_dedup_groups: ({ layer, offset, limit }) => {
      const groups = state.dedupGroups[layer];
      if (!groups) throw 'no data';
      const files = groups.flatMap((g) => g.files);
      return {
        groups: groups.slice(offset, offset + limit),
        has_more: offset + limit < groups.length,
        group_count: groups.length,
        total_files: files.length,
        total_bytes: files.reduce((n, f) => n + (Number(f.file_size) || 0), 0),
        total_best: groups.filter((g) => g.files.some((f) => f.is_best)).length,
      };
    },
    get_event_clusters: () => state.clusters,
    // Deletes the catalogued ones, never every member of a group (the best one stays), and takes
    // the deleted and the uncatalogued ids out of the stored groups.
    delete_duplicates: ({ fileIds, deleteMode }) => {
      const permanent = deleteMode === 'permanent';
      const result = { files_deleted: 0, bytes_freed: 0, skipped_missing: 0, trash_location: '回收站', delete_mode: permanent ? '永久删除' : '回收站', errors: [], deleted_ids: [] };
      const asked = new Set(fileIds);
      const keep = new Set();
      for (const groups of Object.values(state.dedupGroups))
        for (const g of groups)
          if (g.files.every((f) => asked.has(f.file_id))) keep.add((g.files.find((f) => f.is_best) ?? g.files[0]).file_id);
      const gone = new Set();
      for (const id of fileIds) {
        const f = state.files.find((x) => x.file_id === id);
        if (!f) {
          result.skipped_missing++;
          gone.add(id);
        } else if (keep.has(id)) {
          result.errors.push(f.file_path + ': 同组文件不能全部删除，已保留此文件');
        } else {
          state.files = state.files.filter((x) => x !== f);
          result.deleted_ids.push(id);
          result.files_deleted++;
          result.bytes_freed += Math.max(0, f.file_size ?? 0);
          gone.add(id);
        }
      }
      for (const [layer, groups] of Object.entries(state.dedupGroups))
        state.dedupGroups[layer] = groups
          .map((g) => {
            const files = g.files.filter((f) => !gone.has(f.file_id));
            return { ...g, files, total_size_bytes: files.reduce((n, f) => n + f.file_size, 0) };
          })
          .filter((g) => g.files.length >= 2);
      return result;
    },
    phone_diag: () => ({
      phone_connected_key: null,
      phone_files_count: 0,
      phone_files_sample: [],
      available_sources_phone: [],
      source_stats_phone: null,
    }),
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
    ai_similar_images: ({ fileId, limit }) => {
      requireAi();
      if (!state.ai.embedded.includes(fileId)) throw '该图片尚未完成 AI 分析';
      return imageHits(state.ai.similar[fileId] ?? [], 0.8, fileId, Math.min(limit ?? 50, 100));
    },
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
    search: ({ query, fileType, limit, aiMode }) => {
      const q = String(query).toLowerCase();
      const byName = (f) => f.file_name.toLowerCase().includes(q) || f.file_path.toLowerCase().includes(q);
      const hits = state.files.filter(byName).sort(newestFirst);
      const counts = { all: hits.length };
      for (const t of TYPES) counts[t] = t === 'other' ? hits.filter((f) => !TYPES.slice(0, 5).includes(f.file_type)).length : countOf(hits, t);
      const row = (f, similarity, aiDiscovered) => ({ file_name: f.file_name, file_path: f.file_path, file_size: f.file_size, file_type: f.file_type, source: f.source, modified_at: f.modified_at ?? null, similarity, ai_discovered: aiDiscovered });
      const results = ofType(hits, fileType)
        .slice(0, limit ?? 200)
        .map((f) => row(f, null, false));
      let found = 0;
      let aiError = null;
      if (aiMode && !state.ai.ready) {
        // As the back end: the name results alone, and why the picture search did not run.
        startAiLoad();
        aiError = 'AI_LOADING';
      } else if (aiMode) {
        // Picture hits: a file already listed gets its similarity; the others are added after the
        // name results, marked as found by the picture search unless their name matches too.
        for (const [id, similarity] of state.ai.pictures[query] ?? []) {
          const f = state.files.find((x) => x.file_id === id);
          if (!f || similarity < 0.1) continue;
          const listed = results.find((r) => r.file_path === f.file_path);
          if (listed) {
            listed.similarity ??= similarity;
            continue;
          }
          const discovered = !byName(f);
          results.push(row(f, similarity, discovered));
          if (discovered) {
            found += 1;
            counts[TYPES.includes(f.file_type) ? f.file_type : 'other'] += 1;
            counts.all += 1;
          }
        }
      }
      return { results, counts, ai_discovered_count: found, ai_degraded: false, ai_error: aiError };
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
    restore: (cmd) => {
      delete replies[cmd];
      delete failures[cmd];
    },
    hold: (cmd) => {
      held[cmd] ??= [];
    },
    release: (cmd) => {
      const waiting = held[cmd] ?? [];
      delete held[cmd];
      for (const go of waiting) go();
    },
  };
  window.__kolvanetFakeBackend = {
    start(d) {
      deliver = d;
    },
    async call(cmd, args) {
      calls.push({ cmd, args: JSON.parse(JSON.stringify(args ?? {})) });
      if (held[cmd]) await new Promise((go) => held[cmd].push(go));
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
