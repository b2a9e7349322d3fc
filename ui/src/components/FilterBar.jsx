import { useState } from 'react';
import { filledSpan, moveLower, moveUpper, selectorValue } from './yearRange.js';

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
  const [picked, setPicked] = useState(null);
  const [from, to] = yearRange;
  const selected = selectorValue(yearRange, picked, minYear, maxYear);
  const [start, end] = filledSpan(yearRange, minYear, maxYear);
  const years = [];
  for (let y = maxYear; y >= minYear; y--) years.push(y);

  const pick = (value) => {
    if (value === 'all') {
      setPicked(null);
      onYearRangeChange([minYear, maxYear]);
    } else if (value !== 'custom') {
      const year = Number(value);
      setPicked(year);
      onYearRangeChange([year, year]);
    }
  };
  const change = (next) => next && onYearRangeChange(next);

  return (
    <div className="filter-bar">
      <div className="filter-time">
        <div className="filter-time-header">
          <span>📅</span>
          <span> 时间范围</span>
          <select className="year-select" value={selected} onChange={(e) => pick(e.target.value)}>
            <option value="all">全部年份</option>
            {years.map((y) => (
              <option key={y} value={String(y)}>
                {y + ' 年'}
              </option>
            ))}
            {selected === 'custom' && (
              <option value="custom" disabled>
                {`${from}–${to} 年`}
              </option>
            )}
          </select>
        </div>
        <div className="year-slider">
          <div className="year-slider-track">
            <div className="year-slider-fill" style={{ left: `${start * 100}%`, width: `${(end - start) * 100}%` }} />
          </div>
          <input
            type="range"
            className="year-handle lower"
            min={minYear}
            max={maxYear}
            step={1}
            value={from}
            onChange={(e) => change(moveLower(Number(e.target.value), yearRange, picked))}
          />
          <input
            type="range"
            className="year-handle upper"
            min={minYear}
            max={maxYear}
            step={1}
            value={to}
            onChange={(e) => change(moveUpper(Number(e.target.value), yearRange, picked))}
          />
          <div className="year-labels">
            {[...years].reverse().map((y) => (
              <span key={y} className={y >= from && y <= to ? 'year-label lit' : 'year-label'}>
                {y}
              </span>
            ))}
          </div>
        </div>
      </div>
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
