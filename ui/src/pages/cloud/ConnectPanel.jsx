// The connection panel of a cloud drive page: connected (with "建立索引"), the paste forms of Baidu
// Pan and Aliyun Drive, or the notice that the drive is not available yet.
import { isErrorMessage } from './cloudLogic.js';

const BAIDU_STEPS =
  '浏览器百度网盘页面 Fn+F12 → network（网络） → name（名称/域名）栏中任一一个 → 右边栏标头/消息头 → 请求标头/请求头 →复制';
const ALI_STEPS =
  '浏览器阿里云盘页面 Fn+F12 → Application（应用）→ Storage（存储）→ Local Storage（本地存储空间）→ 找密钥（token）→ 找到 refresh_token后复制其值黏贴至下框';

function Logo({ src }) {
  return src ? (
    <img className="cloud-logo" src={src} alt="" width={48} height={48} />
  ) : (
    <div className="cloud-logo cloud-lock">🔒</div>
  );
}

function MessageLine({ text }) {
  if (!text) return null;
  return (
    <div className={isErrorMessage(text) ? 'cloud-message error' : 'cloud-message success'} role="status">
      {text}
    </div>
  );
}

function PasteForm({ title, steps, rows, placeholder, value, onChange, onVerify, message }) {
  const usable = value.trim() !== '';
  return (
    <>
      <h2 className="cloud-panel-title">{title}</h2>
      <p className="cloud-steps">{steps}</p>
      <textarea
        className="cloud-input"
        rows={rows}
        placeholder={placeholder}
        value={value}
        onChange={(e) => onChange(e.target.value)}
      />
      <button
        className="btn cloud-verify"
        disabled={!usable}
        style={{ background: usable ? '#7c8aff' : '#333' }}
        onClick={onVerify}
      >
        验证
      </button>
      <MessageLine text={message} />
    </>
  );
}

export default function ConnectPanel({
  id,
  name,
  logo,
  connected,
  origin,
  indexing,
  resultMsg,
  input,
  inputMsg,
  onInput,
  onVerify,
  onIndex,
}) {
  let body;
  if (id === 'weiyun') {
    body = (
      <>
        <h2 className="cloud-panel-title">腾讯微云暂未上线</h2>
        <p className="cloud-steps">该功能正在准备中，敬请期待</p>
      </>
    );
  } else if ((id === 'baidu' || id === 'ali') && connected) {
    body = (
      <>
        <h2 className="cloud-panel-title">{id === 'baidu' ? '已连接百度网盘' : '已连接阿里云盘'}</h2>
        {id === 'baidu' && <p className="cloud-origin">{'来源：' + origin}</p>}
        <button className="btn btn-primary cloud-index" disabled={indexing} onClick={onIndex}>
          {indexing ? '索引中...' : '建立索引'}
        </button>
        <MessageLine text={resultMsg} />
      </>
    );
  } else if (id === 'baidu') {
    body = (
      <PasteForm
        title="连接百度网盘"
        steps={
          <>
            {BAIDU_STEPS}
            {'"Cookie："完整内容黏贴至下框'}
          </>
        }
        rows={3}
        placeholder="Cookie：..."
        value={input}
        onChange={onInput}
        onVerify={onVerify}
        message={resultMsg || inputMsg}
      />
    );
  } else if (id === 'ali') {
    body = (
      <PasteForm
        title="连接阿里云盘"
        steps={ALI_STEPS}
        rows={2}
        placeholder="refresh_token：..."
        value={input}
        onChange={onInput}
        onVerify={onVerify}
        message={resultMsg || inputMsg}
      />
    );
  } else {
    body = (
      <>
        <h2 className="cloud-panel-title">{name}</h2>
        <p className="cloud-steps">暂未上线</p>
      </>
    );
  }
  return (
    <div className="cloud-connect" data-panel="connect">
      <Logo src={logo} />
      {body}
    </div>
  );
}
