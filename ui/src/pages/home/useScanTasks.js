// The home page's scans: the automatic scan the user agrees to and the rescan of the fixed drives.
// Each scan is a task in the progress dialog; once every task has ended, the list empties and the
// page reloads (3 s after a success, 4 s after a failure).
import { useEffect, useRef, useState } from 'react';
import { invoke, listen } from '../../bridge/index.js';
import { allFinished, clearDelay, finishTask, newTask } from './homeLogic.js';

const FAILED = '扫描失败';

export function useScanTasks({ onCleared, onReload }) {
  const [tasks, setTasks] = useState([]);
  const ids = useRef(0);
  const endings = useRef(0);
  const cleared = useRef(onCleared);
  cleared.current = onCleared;

  const add = () => {
    const id = ++ids.current;
    setTasks((list) => [...list, newTask(id)]);
    return id;
  };
  const finish = (id, status, extra) => {
    const seq = ++endings.current;
    setTasks((list) => finishTask(list, id, status, seq, extra));
  };

  useEffect(() => {
    if (!allFinished(tasks)) return undefined;
    const timer = setTimeout(() => {
      setTasks([]);
      cleared.current?.();
    }, clearDelay(tasks));
    return () => clearTimeout(timer);
  }, [tasks]);

  // The automatic scan of the given drives; its end arrives as one "scan:complete".
  const startAutoScan = (drives) => {
    const id = add();
    let stop = () => {};
    try {
      stop = listen('scan:complete', (e) => {
        stop();
        const p = e.payload ?? {};
        if (p.error != null) finish(id, 'error', { errorMsg: String(p.error) });
        else finish(id, 'done', { resultCount: Number(p.count) || 0 });
      });
    } catch {
      finish(id, 'error', { errorMsg: FAILED });
      return;
    }
    invoke('start_auto_scan', { drives }).catch(() => {
      stop();
      finish(id, 'error', { errorMsg: FAILED });
    });
  };

  // The rescan of the fixed drives; the command answers when the scan has ended.
  const rescan = () => {
    const id = add();
    invoke('scan_source', { sourceType: 'local' }).then(
      (count) => {
        finish(id, 'done', { resultCount: Number(count) || 0 });
        onReload();
      },
      () => finish(id, 'error', { errorMsg: FAILED }),
    );
  };

  return { tasks, startAutoScan, rescan };
}
