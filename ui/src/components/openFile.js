import { useNavigate } from 'react-router-dom';
import { invoke } from '../bridge/index.js';

export const previewAddress = (path, extra = '') => '/preview?path=' + encodeURIComponent(path) + extra;

// Pictures open in the preview page; anything else in the system's default program.
export function openFile(file, navigate) {
  if (!file?.file_path) return;
  if (file.file_type === 'image') navigate(previewAddress(file.file_path));
  else invoke('open_in_system_player', { filePath: file.file_path }).catch(() => {});
}

export function useOpenFile() {
  const navigate = useNavigate();
  return (file) => openFile(file, navigate);
}
