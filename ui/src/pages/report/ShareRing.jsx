// A ring of shares drawn in SVG: one arc per part, in order, clockwise from the top; shares are
// percentages, and what they leave of 100 stays empty. The figures stand beside it in the panel's rows.
import { ringSegments } from './reportLogic.js';

const SIZE = 116;
const STROKE = 16;
const RADIUS = (SIZE - STROKE) / 2;
const LENGTH = 2 * Math.PI * RADIUS;

export default function ShareRing({ parts, centre, label }) {
  const segments = ringSegments(parts, 100);
  return (
    <svg
      className="share-ring"
      width={SIZE}
      height={SIZE}
      viewBox={`0 0 ${SIZE} ${SIZE}`}
      role="img"
      aria-label={label}
    >
      <circle cx={SIZE / 2} cy={SIZE / 2} r={RADIUS} fill="none" stroke="rgba(255,255,255,0.06)" strokeWidth={STROKE} />
      <g transform={`rotate(-90 ${SIZE / 2} ${SIZE / 2})`}>
        {segments.map((s) => (
          <circle
            key={s.key}
            data-part={s.key}
            cx={SIZE / 2}
            cy={SIZE / 2}
            r={RADIUS}
            fill="none"
            stroke={s.colour}
            strokeWidth={STROKE}
            strokeDasharray={`${s.fraction * LENGTH} ${LENGTH}`}
            strokeDashoffset={-s.before * LENGTH}
          />
        ))}
      </g>
      {centre && (
        <text x="50%" y="50%" dominantBaseline="central" textAnchor="middle" className="share-ring-centre">
          {centre}
        </text>
      )}
    </svg>
  );
}
