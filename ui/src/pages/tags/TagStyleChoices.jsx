// The icon and colour palettes of the tag form and the tag edit dialog.
export const ICON_PALETTE = [
  '⭐',
  '👨👩👧',
  '✈️',
  '📜',
  '🐱',
  '🎓',
  '🍜',
  '🏠',
  '💼',
  '🎵',
  '📌',
  '❤️',
  '🎂',
  '🚗',
  '📚',
  '💻',
];
export const COLOR_PALETTE = [
  '#f59e0b',
  '#3b82f6',
  '#10b981',
  '#8b5cf6',
  '#ec4899',
  '#f97316',
  '#6366f1',
  '#14b8a6',
  '#e53e3e',
  '#84cc16',
];

export default function TagStyleChoices({ icon, color, onIcon, onColor, centred = false }) {
  return (
    <div className={centred ? 'tag-style centred' : 'tag-style'}>
      <div className="tag-palette icons">
        {ICON_PALETTE.map((i) => (
          <button
            key={i}
            type="button"
            className={i === icon ? 'palette-icon chosen' : 'palette-icon'}
            onClick={() => onIcon(i)}
          >
            {i}
          </button>
        ))}
      </div>
      <div className="tag-palette colors">
        {COLOR_PALETTE.map((c) => (
          <button
            key={c}
            type="button"
            title={c}
            className={c === color ? 'palette-color chosen' : 'palette-color'}
            style={{ background: c }}
            onClick={() => onColor(c)}
          />
        ))}
      </div>
    </div>
  );
}
