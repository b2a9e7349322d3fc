// The page tests' fake back end must answer like the real one: the same record fields in the same
// order, and the same failure texts, for the calls the pages make. Each call goes to the real back end
// (over one scanned picture, untouched for years, and the loopback fakes of the cloud drives) and to
// the fake (its default catalogue, run here in node).
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, utimesSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { createInterface } from 'node:readline';
import { after, before, test } from 'node:test';
import { installFakeBackend } from '../page/fake-backend.js';
import { openPage, startBackend } from './harness.mjs';

let drives;
let backend;
let session;
let realPath;
let fake;
let clouds;

before(async () => {
  drives = mkdtempSync(join(tmpdir(), 'kolvanet-drives-'));
  mkdirSync(join(drives, 'C'), { recursive: true });
  mkdirSync(join(drives, 'D'), { recursive: true });
  realPath = join(drives, 'D', 'a.jpg');
  execFileSync('convert', ['-size', '8x8', 'xc:green', realPath]);
  utimesSync(realPath, new Date(2020, 4, 1), new Date(2020, 4, 1));
  const map = join(drives, 'drives.json');
  writeFileSync(map, JSON.stringify({ C: { root: join(drives, 'C'), kind: 'Fixed' }, D: { root: join(drives, 'D'), kind: 'Fixed' } }));
  backend = await startBackend({ env: { KOLVANET_DRIVE_MAP: map } });
  // The cloud drives' loopback fakes, pointed at by the data directory's settings.
  clouds = spawn(join(dirname(process.env.KOLVANET_PROGRAM), 'kolvanet-dev'), ['--data-dir', backend.dataDir, 'fake-cloud', '--files', '3'], { stdio: ['ignore', 'pipe', 'inherit'] });
  await new Promise((resolve) => createInterface({ input: clouds.stdout }).once('line', resolve));
  session = await openPage(backend, '/');
  await real('scan_source', { sourceType: 'local', sourceName: 'D盘' });
  await real('add_tag_to_file', { filePath: realPath, tagId: 1 });
  globalThis.window = {};
  installFakeBackend();
  fake = globalThis.window.__kolvanetFakeBackend;
});

after(async () => {
  clouds?.kill('SIGTERM');
  await session?.close();
  await backend?.stop();
  if (drives) rmSync(drives, { recursive: true, force: true });
  delete globalThis.window;
});

// { value } or { error } of one call.
const outcome = (promise) => promise.then((value) => ({ value }), (error) => ({ error: String(error) }));
const real = (cmd, args) =>
  session.page.evaluate(([c, a]) => window.__kolvanetBridge.invoke(c, a).then((value) => ({ value }), (error) => ({ error: String(error) })), [cmd, args]);
const both = async (cmd, realArgs, fakeArgs = realArgs) => [await real(cmd, realArgs), await outcome(fake.call(cmd, fakeArgs))];

// The field names of a record, or of the first item of a list, or of `files`/`results` inside it.
function shape(value) {
  if (Array.isArray(value)) return value.length ? ['[]', ...shape(value[0])] : ['[]'];
  if (value === null || typeof value !== 'object') return [typeof value];
  return Object.entries(value).flatMap(([k, v]) => (Array.isArray(v) && v.length && typeof v[0] === 'object' ? [k, ...shape(v).map((s) => k + '.' + s)] : [k]));
}

test('records carry the same fields in the same order', async () => {
  const FAKE_PATH = '/media/c/a.jpg';
  const cases = [
    ['get_db_stats', {}],
    ['get_scan_times', {}],
    ['get_tags', {}],
    ['get_file_tags', { fileId: 1 }, { fileId: 11 }],
    ['get_file_detail', { filePath: realPath }, { filePath: FAKE_PATH }],
    ['get_adjacent_files', { filePath: realPath, count: 20 }, { filePath: FAKE_PATH, count: 20 }],
    ['get_timeline_files', { fileType: 'image', yearFrom: null, yearTo: null, limit: 151, offset: 0 }],
    ['get_type_year_range', { fileType: 'image' }],
    ['get_files_by_source', { source: 'D盘', fileType: null, yearFrom: null, yearTo: null }, { source: 'C盘', fileType: null, yearFrom: null, yearTo: null }],
    ['get_source_stats', { source: 'D盘' }, { source: 'C盘' }],
    ['search', { query: 'a', fileType: null, limit: 500, aiMode: false }],
    ['create_tag', { name: '新', icon: '📌', color: '#4a90d9' }],
    ['detect_available_sources', {}],
    ['get_update_state', {}],
    ['get_device_id', {}],
    ['get_auto_index', {}],
    ['generate_report', {}],
    ['get_large_files', {}],
    ['get_dust_files_by_year', { year: 2020 }, { year: 2023 }],
    ['phone_diag', {}],
    ['get_dedup_sources', {}],
    ['get_event_clusters', { clusterType: null }],
    ['delete_duplicates', { fileIds: [987654], deleteMode: 'recycle' }],
    ['get_baidu_cookie', {}],
    ['get_baidu_quota', { cookie: 'BDUSS=fake-baidu-session' }],
    ['ai_get_embedding_status', {}],
    ['ai_is_ready', {}],
    ['plugin:app|version', {}],
  ];
  for (const [cmd, realArgs, fakeArgs] of cases) {
    const [r, f] = await both(cmd, realArgs, fakeArgs);
    assert.ok('value' in r, `${cmd}: ${r.error}`);
    assert.deepEqual(shape(f.value), shape(r.value), cmd);
  }
  // The version the settings page shows is the window's own.
  const [r, f] = await both('plugin:app|version', {});
  assert.equal(f.value, r.value);
});

test('failures answer the same texts', async () => {
  const cases = [
    ['add_tag_to_file', { filePath: '/not/catalogued.jpg', tagId: 1 }],
    ['remove_tag_from_file', { filePath: '/not/catalogued.jpg', tagId: 1 }],
    ['add_tag_to_file', { filePath: realPath, tagId: 9999 }, { filePath: '/media/c/a.jpg', tagId: 9999 }],
    ['delete_file', { filePath: '/not/catalogued.jpg', permanent: false }],
    ['create_tag', { name: '重名', icon: '📌', color: '#4a90d9' }],
    ['update_tag', { id: 9999, name: '无' }],
    ['get_file_detail', { filePath: '/not/catalogued.jpg' }],
    ['get_dedup_groups', { layer: 'sha256', offset: 0, limit: 30 }],
    ['get_baidu_quota', { cookie: 'BDUSS=old' }],
    ['verify_ali_token', { token: 'rt-wrong' }],
    ['verify_weiyun_cookie', { cookie: 'wyctoken=stale' }],
    ['index_ali_files', {}],
    ['no_such_command', {}],
  ];
  await both('create_tag', { name: '重名', icon: '📌', color: '#4a90d9' });
  for (const [cmd, realArgs, fakeArgs] of cases) {
    const [r, f] = await both(cmd, realArgs, fakeArgs);
    assert.deepEqual(f, r, `${cmd} ${JSON.stringify(realArgs)}`);
  }
});
