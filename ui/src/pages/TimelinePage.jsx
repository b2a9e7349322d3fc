// The timeline: the files of one type, year by year, 150 to a page, for a chosen range of years.
import { useEffect, useRef, useState } from 'react';
import { useNavigate, useSearchParams } from 'react-router-dom';
import { invoke, listen } from '../bridge/index.js';
import { useOpenFile } from '../components/openFile.js';
import { useScrollAnchor } from '../components/scrollAnchor.js';
import { previewBrowsing } from '../components/shared.js';
import PagingBar from '../components/PagingBar.jsx';
import YearRangePicker from '../components/YearRangePicker.jsx';
import { usePageHeader } from '../frame/page.js';
import { withSeparators } from './formats.js';
import YearGroup from './timeline/YearGroup.jsx';
import {
  PAGE_SIZE,
  fileTypeArg,
  lastPage,
  pageOf,
  previewList,
  typeInfo,
  yearGroups,
} from './timeline/timelineLogic.js';
import './timeline/timeline.css';

const thisYear = () => new Date().getFullYear();

export default function TimelinePage() {
  const navigate = useNavigate();
  const open = useOpenFile();
  const { ref: anchor, scrollToTop } = useScrollAnchor();
  const [params] = useSearchParams();
  const type = params.get('type') || 'all';
  const info = typeInfo(type);

  // What the files are loaded for. epoch changes with every new year range, which also resets the
  // year selector's picked year.
  const [view, setView] = useState(() => ({
    type,
    minYear: 2000,
    maxYear: thisYear(),
    range: [2000, thisYear()],
    page: 0,
    ready: false,
    epoch: 0,
  }));
  const [files, setFiles] = useState([]);
  const [hasMore, setHasMore] = useState(false);
  const [total, setTotal] = useState(0);
  const [loading, setLoading] = useState(true);
  const rangeLoads = useRef(0);
  const fileLoads = useRef(0);

  const rightInfo = total > 0 ? '共 ' + withSeparators(total) + ' ' + info.unit : null;
  usePageHeader({ title: info.sign + ' ' + info.label, backTo: '返回首页', onBack: () => navigate('/'), rightInfo });

  // A new type: its year range first; the files follow for that range.
  useEffect(() => {
    const mine = ++rangeLoads.current;
    invoke('get_type_year_range', { fileType: fileTypeArg(type) }).then(
      (r) => {
        if (mine !== rangeLoads.current) return;
        const minYear = r?.min_year ?? 2000;
        const maxYear = r?.max_year ?? thisYear();
        setView((v) => ({
          type,
          minYear,
          maxYear,
          range: [minYear, maxYear],
          page: 0,
          ready: true,
          epoch: v.epoch + 1,
        }));
      },
      () => mine === rangeLoads.current && setView((v) => ({ ...v, type })),
    );
  }, [type]);

  const [from, to] = view.range;
  useEffect(() => {
    if (!view.ready) return;
    const mine = ++fileLoads.current;
    setLoading(true);
    invoke('get_timeline_files', {
      fileType: fileTypeArg(view.type),
      yearFrom: from,
      yearTo: to,
      limit: PAGE_SIZE + 1,
      offset: view.page * PAGE_SIZE,
    }).then(
      (answer) => {
        if (mine !== fileLoads.current) return;
        const page = pageOf(answer);
        setFiles(page.files);
        setHasMore(page.hasMore);
        setTotal(page.total);
        setLoading(false);
      },
      () => {
        if (mine !== fileLoads.current) return;
        setFiles([]);
        setHasMore(false);
        setLoading(false);
      },
    );
  }, [view.ready, view.type, from, to, view.page]);

  // A file deleted anywhere leaves the shown page at once (the total waits for the next load).
  useEffect(
    () =>
      listen('file:deleted', (e) => {
        if (typeof e.payload !== 'number') return;
        setFiles((list) => list.filter((f) => f.id !== e.payload));
      }),
    [],
  );

  const goTo = (page) => {
    setView((v) => ({ ...v, page }));
    scrollToTop();
  };
  const openTile = (file) => {
    if (file.file_type === 'image') previewBrowsing.set(previewList(files));
    open(file);
  };

  let body;
  if (loading) body = <div className="timeline-empty">加载中...</div>;
  else if (files.length === 0) body = <div className="timeline-empty">{'暂无' + info.label}</div>;
  else {
    body = yearGroups(files).map((g) => (
      <YearGroup key={g.year} year={g.year} files={g.files} unit={info.unit} onOpenTile={openTile} onOpenFile={open} />
    ));
  }
  const last = lastPage(total);

  return (
    <section className="page timeline-page">
      <div className="timeline-heading" ref={anchor}>
        <span>{info.sign + ' ' + info.label}</span>
        {total > 0 && <span className="timeline-total">{'共 ' + withSeparators(total) + ' ' + info.unit}</span>}
      </div>
      <YearRangePicker
        key={view.epoch}
        yearRange={view.range}
        minYear={view.minYear}
        maxYear={view.maxYear}
        onYearRangeChange={(range) => setView((v) => ({ ...v, range, page: 0 }))}
      />
      <div className="timeline-body">{body}</div>
      {files.length > 0 && (
        <PagingBar
          page={view.page}
          last={last}
          hasNext={hasMore}
          text={'第 ' + (view.page + 1) + ' 页 · 本页 ' + files.length + ' ' + info.unit}
          onGo={goTo}
          className="timeline-paging"
          textClassName="timeline-page-text"
        />
      )}
    </section>
  );
}
