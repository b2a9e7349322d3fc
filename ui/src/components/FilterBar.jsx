import YearRangePicker from './YearRangePicker.jsx';

const TYPES = [
  ['all', '全部'],
  ['image', '📷 照片'],
  ['document', '📄 文档'],
  ['video', '🎬 视频'],
  ['audio', '🎧 音频'],
  ['software', '💻 软件资料'],
  ['other', '📋 其他'],
];

const DENSITIES = [
  ['small', '☰☰☰', ' 小'],
  ['medium', '☰☰', ' 中'],
  ['large', '☰', ' 大'],
];

export default function FilterBar({
  filter,
  yearRange,
  density,
  onFilterChange,
  onYearRangeChange,
  onDensityChange,
  minYear = 2018,
  maxYear = 2026,
}) {
  return (
    <div className="filter-bar">
      <YearRangePicker
        yearRange={yearRange}
        onYearRangeChange={onYearRangeChange}
        minYear={minYear}
        maxYear={maxYear}
      />
      <div className="filter-types">
        {TYPES.map(([key, label]) => (
          <button key={key} className={key === filter ? 'chip active' : 'chip'} onClick={() => onFilterChange(key)}>
            {label}
          </button>
        ))}
      </div>
      <div className="filter-density">
        {DENSITIES.map(([key, bars, label]) => (
          <button key={key} className={key === density ? 'chip active' : 'chip'} onClick={() => onDensityChange(key)}>
            {bars}
            {label}
          </button>
        ))}
      </div>
    </div>
  );
}
