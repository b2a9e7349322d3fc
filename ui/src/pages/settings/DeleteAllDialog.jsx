// The confirmation of deleting all of the application's own data. On success the page forgets its
// local storage and starts again at the home page.
import { useRef } from 'react';
import { useNavigate } from 'react-router-dom';
import { invoke } from '../../bridge/index.js';
import Dialog from '../../components/Dialog.jsx';
import { sidebarStore, statusStore } from '../../frame/stores.js';
import { withSeparators } from '../formats.js';

export default function DeleteAllDialog({ totalFiles, onClose, onDeleted }) {
  const navigate = useNavigate();
  const busy = useRef(false);
  const confirm = async () => {
    if (busy.current) return;
    busy.current = true;
    try {
      await invoke('delete_all_data');
    } catch (err) {
      window.alert('删除失败: ' + String(err));
      return;
    } finally {
      busy.current = false;
    }
    try {
      window.localStorage.clear();
    } catch {
      // storage that cannot be reached holds nothing of ours
    }
    // The stored device id went with the data.
    statusStore.setDeviceId('');
    onClose();
    onDeleted?.();
    sidebarStore.refresh();
    navigate('/', { replace: true });
  };
  return (
    <Dialog title="确定要删除全部数据吗？" sign="⚠️" width={440} className="delete-all-dialog" onClose={onClose}>
      <p>此次操作将删除以下内容并回到Vessimo初始状态：</p>
      <ul className="delete-all-list">
        <li>{'· 资料索引（' + (totalFiles == null ? '...' : withSeparators(totalFiles)) + ' 条记录）'}</li>
        <li>· 自定义标签与关联</li>
        <li>· 云盘登录凭证</li>
        <li>· 隐私政策同意记录（删除后下次启动需重新同意）</li>
      </ul>
      <p className="delete-all-safe">提示：本地磁盘、手机等物理硬件上的个人资料不会被删除！</p>
      <div className="modal-actions">
        <button className="btn" onClick={onClose}>
          取消
        </button>
        <button className="btn btn-delete" onClick={confirm}>
          确认删除
        </button>
      </div>
    </Dialog>
  );
}
