// One figure on a card: an optional sign, the value, its label and an optional note. The shared look
// is "stat-card" and "stat-card-value" (styles.css); `kind` is the card's own class and `part` (by
// default `kind`) names its inner classes (`part`-sign, -value, -label, -note) for the page's own
// styles. Other props (data- attributes) go on the card.
export default function StatCard({ kind, part = kind, sign, value, label, note, tone, ...rest }) {
  return (
    <div className={['stat-card', kind, tone].filter(Boolean).join(' ')} {...rest}>
      {sign != null && <div className={part + '-sign'}>{sign}</div>}
      <div className={part + '-value stat-card-value'}>{value}</div>
      <div className={part + '-label'}>{label}</div>
      {note != null && <div className={part + '-note'}>{note}</div>}
    </div>
  );
}
