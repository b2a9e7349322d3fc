import { useEffect, useState } from 'react';
import { invoke } from '../bridge/index.js';
import { usePageHeader } from '../frame/page.js';

export default function HomePage() {
  const [storagePath, setStoragePath] = useState('');
  const [error, setError] = useState('');
  usePageHeader({ title: 'Vessimo', homeMode: true });

  useEffect(() => {
    invoke('get_storage_path').then(setStoragePath, (e) => setError(String(e)));
  }, []);

  return (
    <section className="page home">
      <h1>Vessimo</h1>
      <p>
        数据目录：<span data-testid="storage-path">{storagePath}</span>
      </p>
      {error && <p className="error-line">{error}</p>}
    </section>
  );
}
