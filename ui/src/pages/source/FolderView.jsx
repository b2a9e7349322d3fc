import { useMemo } from 'react';
import FileRow from '../fileGroups/FileRow.jsx';
import { EmptyNotice } from '../fileGroups/MonthGroups.jsx';
import { buildFolderTree, folderEntries } from './folderTree.js';
import { clickable } from '../../components/clickable.js';

// The source as folders: a breadcrumb and the entries of the current folder. The tree is built
// only when the file list changes, the entries only when the list or the folder changes.
// `rootLabel` names the top of the breadcrumb (default: the source name and ":\\"); `fromRoot`
// builds the tree from "/" instead of from the deepest folder every file shares.
export default function FolderView({
  sourceName,
  rootLabel,
  fromRoot = false,
  files,
  folderPath,
  onFolder,
  dimmed,
  onRowOpen,
  onRowMenu,
}) {
  const tree = useMemo(() => buildFolderTree(files, { fromRoot }), [files, fromRoot]);
  const { folders, files: here } = useMemo(() => folderEntries(tree, folderPath), [tree, folderPath]);
  const crumbs = [
    { label: rootLabel ?? sourceName + ':\\', path: [] },
    ...folderPath.map((name, n) => ({ label: name, path: folderPath.slice(0, n + 1) })),
  ];
  return (
    <div className="folder-view">
      <div className="breadcrumb">
        {crumbs.map((c, n) => (
          <span key={n} className="crumb-wrap">
            {n > 0 && <span className="crumb-sep">{'>'}</span>}
            {n < crumbs.length - 1 ? (
              <a className="crumb link" {...clickable(() => onFolder(c.path))}>
                {c.label}
              </a>
            ) : (
              <span className="crumb current">{c.label}</span>
            )}
          </span>
        ))}
      </div>
      {folders.length === 0 && here.length === 0 ? (
        <EmptyNotice sign="📂" title="此目录为空" />
      ) : (
        <div className="file-rows">
          {folders.map((f) => (
            <div
              key={'/' + f.name}
              className="file-row folder-row"
              data-folder={f.name}
              {...clickable(() => onFolder([...folderPath, f.name]))}
            >
              <span className="file-row-sign">📁</span>
              <span className="file-row-name">{f.name}</span>
              <span className="file-row-size">{f.count + ' 项'}</span>
            </div>
          ))}
          {here.map((f) => (
            <FileRow key={f.file_path} file={f} dimmed={dimmed} onOpen={onRowOpen} onMenu={onRowMenu} />
          ))}
        </div>
      )}
    </div>
  );
}
