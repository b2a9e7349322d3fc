// The asset report of the whole catalogue: totals, kinds and places of the files as share rings
// with their rows, files added per year as stacked columns, the space identical copies waste, the
// files untouched for over a year and the largest personal files.
import { useEffect, useRef, useState } from 'react';
import { useNavigate } from 'react-router-dom';
import { invoke } from '../bridge/index.js';
import { clickable } from '../components/clickable.js';
import { useOpenFile } from '../components/openFile.js';
import { shownPath } from '../components/paths.js';
import { usePageActive, usePageHeader } from '../frame/page.js';
import { reportGbSize, reportSize, tenThousands, withSeparators } from './formats.js';
import { EmptyNotice } from './fileGroups/MonthGroups.jsx';
import DustDialog from './report/DustDialog.jsx';
import ShareRing from './report/ShareRing.jsx';
import {
  TREND_COLOURS,
  TYPE_COLOURS,
  barWidth,
  countWithUnit,
  dustTotal,
  kindOfLabel,
  sourceColour,
  sourceIcon,
  trendColumns,
  typeName,
} from './report/reportLogic.js';
import StatCard from '../components/StatCard.jsx';
import './report/report.css';

const FILE_SIGNS = { image: '🖼️', video: '🎬' };

function FigureCard({ sign, value, label, tone }) {
  return <StatCard kind="report-figure" tone={tone} data-figure={label} sign={sign} value={value} label={label} />;
}

function TypesPanel({ types, totalFiles }) {
  const rows = types.map((t) => ({ ...t, kind: kindOfLabel(t.label), name: typeName(t.label) }));
  return (
    <section className="report-panel" data-panel="types">
      <h3 className="report-panel-title">📂 我的数据里有什么</h3>
      <div className="report-panel-body">
        <ShareRing
          label="各类文件所占比例"
          centre={withSeparators(totalFiles)}
          parts={rows.map((t, n) => ({ key: n + t.name, share: t.percentage, colour: TYPE_COLOURS[t.kind] }))}
        />
        <div className="report-rows">
          {rows.map((t, n) => (
            <div className="report-row" key={n} data-kind={t.kind}>
              <span className="report-dot" style={{ background: TYPE_COLOURS[t.kind] }} />
              <span className="report-row-name">{t.name}</span>
              <span className="report-track">
                <span
                  className="report-bar"
                  style={{ width: barWidth(t.percentage), background: TYPE_COLOURS[t.kind] }}
                >
                  {countWithUnit(t.count, t.kind)}
                </span>
              </span>
              <span className="report-row-share">{Math.round(Number(t.percentage) || 0) + '%'}</span>
            </div>
          ))}
        </div>
      </div>
    </section>
  );
}

function SourcesPanel({ sources }) {
  return (
    <section className="report-panel" data-panel="sources">
      <h3 className="report-panel-title">📍 数据都存在哪里</h3>
      <div className="report-panel-body">
        <ShareRing
          label="各来源所占比例"
          centre={sources.length + ' 个'}
          parts={sources.map((s, n) => ({ key: n + s.name, share: s.percentage, colour: sourceColour(n) }))}
        />
        <div className="report-rows">
          {sources.map((s, n) => (
            <div className="report-row" key={n}>
              <span className="report-row-icon">{sourceIcon(n)}</span>
              <span className="report-row-name">{s.name}</span>
              <span className="report-track">
                <span className="report-bar" style={{ width: barWidth(s.percentage), background: sourceColour(n) }} />
              </span>
              <span className="report-row-detail">
                {reportGbSize(s.size_gb) + ' · ' + withSeparators(s.count) + ' 文件'}
              </span>
            </div>
          ))}
        </div>
      </div>
    </section>
  );
}

function TrendPanel({ trend }) {
  const columns = trendColumns(trend);
  return (
    <section className="report-panel" data-panel="trend">
      <h3 className="report-panel-title">📈 每年新增了多少</h3>
      <div className="trend-chart" role="img" aria-label="每年新增的照片、视频和文档">
        {columns.map((c) => (
          <div className="trend-column" key={c.year} data-year={c.year} title={c.tooltip}>
            <div className="trend-stack" style={{ height: c.height }}>
              {c.segments.map((s) => (
                <div
                  key={s.key}
                  className="trend-segment"
                  data-segment={s.key}
                  style={{ height: s.height, background: s.colour }}
                />
              ))}
            </div>
            <div className="trend-year">{c.year}</div>
          </div>
        ))}
      </div>
      <div className="trend-legend">
        {[
          ['photos', ' 照片'],
          ['videos', ' 视频'],
          ['documents', ' 文档'],
        ].map(([key, text]) => (
          <span key={key}>
            <span className="report-dot" style={{ background: TREND_COLOURS[key] }} />
            {text}
          </span>
        ))}
      </div>
    </section>
  );
}

export default function ReportPage() {
  const navigate = useNavigate();
  const active = usePageActive();
  const open = useOpenFile();
  const [report, setReport] = useState(null);
  const [loading, setLoading] = useState(true);
  const [dust, setDust] = useState(null); // { year, files, loading }
  const started = useRef(false);
  const dustSerial = useRef(0);

  const generate = () => {
    setLoading(true);
    invoke('generate_report')
      .then(setReport, () => {})
      .finally(() => setLoading(false));
  };

  useEffect(() => {
    if (!active || started.current) return;
    started.current = true;
    generate();
  }, [active]);

  const openDust = (year) => {
    const mine = ++dustSerial.current;
    setDust({ year, files: [], loading: true });
    invoke('get_dust_files_by_year', { year })
      .then(
        (files) => (Array.isArray(files) ? files : []),
        () => [],
      )
      .then((files) => {
        if (mine === dustSerial.current) setDust((d) => d && { ...d, files, loading: false });
      });
  };
  const closeDust = () => {
    dustSerial.current++;
    setDust(null);
  };

  usePageHeader({
    title: '数字资产报告',
    backTo: '返回首页',
    onBack: () => navigate('/'),
    rightInfo: report ? '生成于 ' + report.generated_at : '加载中...',
  });

  if (loading) {
    return (
      <section className="page report-page">
        <EmptyNotice sign="📊" title="正在生成报告..." />
      </section>
    );
  }
  if (!report || !(Number(report.total_files) > 0)) {
    return (
      <section className="page report-page">
        <EmptyNotice sign="📭" title="暂无数据" detail="请先在首页同意扫描磁盘建立索引，再执行数字资产报告。" />
      </section>
    );
  }

  const sources = report.sources ?? [];
  const dustYears = report.dust_years ?? [];
  const dustCount = dustTotal(report);
  return (
    <section className="page report-page">
      <div className="report-heading">
        <h2>📊 数字资产报告</h2>
        <div className="report-scope">
          {'扫描范围：' + sources.map((s) => s.name).join(' + ') + ' · 生成于 ' + report.generated_at}
        </div>
      </div>

      <div className="report-figures">
        <FigureCard sign="📁" value={withSeparators(report.total_files)} label="文件总数" />
        <FigureCard sign="💾" value={reportSize(report.total_size_bytes)} label="数据总量" />
        <FigureCard sign="🗄️" value={sources.length + ' 个'} label="覆盖来源" />
        <FigureCard sign="📅" value={report.time_span} label="时间跨度" />
        <FigureCard sign="🧹" value={reportSize(report.saveable_bytes)} label="可释放空间" tone="highlight" />
        <FigureCard sign="⏰" value={tenThousands(dustCount)} label="尘封文件" tone="warning" />
      </div>

      <div className="report-pair">
        <TypesPanel types={report.top_types ?? []} totalFiles={report.total_files} />
        <SourcesPanel sources={sources} />
      </div>
      <TrendPanel trend={report.yearly_trend} />

      <div className="report-cleanup">
        <span className="report-cleanup-sign">🧹</span>
        <div className="report-cleanup-text">
          <div className="report-cleanup-title">{'可释放 ' + reportSize(report.saveable_bytes) + ' 空间'}</div>
          <div className="report-cleanup-detail">
            {report.saveable_groups + ' 组完全相同的重复文件 · 清理后不影响任何数据'}
          </div>
        </div>
        <button className="btn btn-green" onClick={() => navigate('/ai-dedup')}>
          去清理 →
        </button>
      </div>

      {dustYears.length > 0 && (
        <section className="report-panel" data-panel="dust">
          <h3 className="report-panel-title">⏰ 尘封角落 — 超过 1 年没碰</h3>
          <div className="report-panel-note">{'共 ' + withSeparators(dustCount) + ' 个文件，已排除系统和软件文件'}</div>
          <div className="dust-years">
            {dustYears.map((y) => (
              <div
                key={y.year}
                className={dust?.year === y.year ? 'dust-year marked' : 'dust-year'}
                data-year={y.year}
                {...clickable(() => openDust(y.year))}
              >
                <div className="dust-year-count">{withSeparators(y.count)}</div>
                <div className="dust-year-label">{y.year + ' 年'}</div>
              </div>
            ))}
          </div>
        </section>
      )}

      <section className="report-panel" data-panel="large">
        <h3 className="report-panel-title">🔍 大文件通缉令 — 占用空间最多的个人文件</h3>
        <div className="report-panel-note">已排除系统目录、软件安装目录、开发缓存</div>
        <table className="large-files">
          <thead>
            <tr>
              <th />
              <th>文件</th>
              <th>大小</th>
              <th>位置</th>
            </tr>
          </thead>
          <tbody>
            {(report.large_files ?? []).map((f) => (
              <tr key={f.id ?? f.file_path} data-path={f.file_path} {...clickable(() => open(f))}>
                <td>{FILE_SIGNS[f.file_type] ?? '📄'}</td>
                <td className="large-file-name" title={shownPath(f.file_path)}>
                  {f.file_name}
                </td>
                <td>{reportSize(f.file_size)}</td>
                <td>{f.source}</td>
              </tr>
            ))}
          </tbody>
        </table>
      </section>

      <div className="report-footer">
        <button className="btn" onClick={generate}>
          🔄 重新生成报告
        </button>
      </div>

      {dust && <DustDialog year={dust.year} files={dust.files} loading={dust.loading} onClose={closeDust} />}
    </section>
  );
}
