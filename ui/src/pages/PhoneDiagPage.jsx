// A developer's view of what the catalogue knows about phones: the answer of phone_diag as indented
// JSON, uninterpreted. Reached only by its address; it keeps the header of the page shown before.
import { useEffect, useRef, useState } from 'react';
import { invoke } from '../bridge/index.js';
import { usePageActive } from '../frame/page.js';

export default function PhoneDiagPage() {
  const active = usePageActive();
  const [output, setOutput] = useState(null);
  const [error, setError] = useState(null);
  const loaded = useRef(false);

  const load = () => {
    setError(null);
    setOutput(null);
    invoke('phone_diag').then(
      (answer) => setOutput(JSON.stringify(answer, null, 2)),
      (err) => setError('Error: ' + String(err)),
    );
  };

  useEffect(() => {
    if (!active || loaded.current) return;
    loaded.current = true;
    load();
  }, [active]);

  return (
    <section className="page phone-diag-page">
      <h2>Phone Diagnostic</h2>
      <button className="btn" onClick={load}>
        Refresh
      </button>
      {error && <div className="phone-diag-error">{error}</div>}
      {output != null && <pre className="phone-diag-output">{output}</pre>}
    </section>
  );
}
