import { useEffect, useState } from 'react';
import { closeWindow, invoke, openUrl } from '../bridge/index.js';
import Dialog from '../components/Dialog.jsx';
import { statusStore } from './stores.js';

// The maker's service; the window's open-link facility allows its privacy and terms pages only.
export const SERVICE_BASE_URL = 'https://api.vessimo.com';

// The first-run dialog: open only when the back end says the agreement was not given.
export default function PrivacyDialog() {
  const [open, setOpen] = useState(false);
  useEffect(() => {
    invoke('get_privacy_agreed').then(
      (agreed) => setOpen(agreed === false),
      () => setOpen(false),
    );
  }, []);
  if (!open) return null;

  const accept = async () => {
    try {
      await invoke('set_privacy_agreed');
      await invoke('init_device_info');
    } catch {
      return; // the dialog stays open
    }
    setOpen(false);
    statusStore.refresh();
    statusStore.loadDeviceId();
  };
  const link = (page) => (e) => {
    e.preventDefault();
    openUrl(SERVICE_BASE_URL + page).catch(() => {});
  };

  return (
    <Dialog title="隐私政策与用户协议" width={480} className="privacy-dialog" overlayClassName="privacy-overlay">
      <p>欢迎使用Vessimo！</p>
      <p>
        我们高度重视您的隐私和个人信息保护。本应用是一款本地优先的个人数字资产整合工具。除设备标识、设备型号、错误日志等必要信息外，您的资料内容始终保存在设备本地，不会上传至服务器。
      </p>
      <p>为保障您的权益，请您仔细阅读并同意以下协议：</p>
      <p className="privacy-links">
        <a href="#" onClick={link('/privacy.html')}>《隐私政策》</a>
        <span> · </span>
        <a href="#" onClick={link('/terms.html')}>《用户协议》</a>
      </p>
      <div className="modal-actions">
        <button className="btn" onClick={() => closeWindow().catch(() => {})}>不同意并退出</button>
        <button className="btn btn-green" onClick={accept}>同意并继续</button>
      </div>
    </Dialog>
  );
}
