// The feedback conversation with the maker: the greeting, then the messages, newest last; the
// input sends one message at a time. A failed send keeps the typed text and says why.
import { useEffect, useRef, useState } from 'react';
import { invoke } from '../../bridge/index.js';
import Dialog from '../../components/Dialog.jsx';

const GREETING = '你好！有什么可以帮助你的？请在此留言，我们会尽快回复。';

export default function FeedbackDialog({ deviceId, onClose }) {
  const [messages, setMessages] = useState([]);
  const [text, setText] = useState('');
  const [sending, setSending] = useState(false);
  const [error, setError] = useState('');
  const list = useRef(null);
  const busy = useRef(false);

  const reload = () =>
    invoke('get_feedback_messages', { deviceId }).then(
      (m) => setMessages(Array.isArray(m) ? m : []),
      () => {},
    );

  useEffect(() => {
    if (!deviceId) return;
    reload();
    invoke('mark_feedback_read', { deviceId }).catch(() => {});
    // eslint-disable-next-line react-hooks/exhaustive-deps -- once, when the dialog opens
  }, []);

  useEffect(() => {
    if (list.current) list.current.scrollTop = list.current.scrollHeight;
  }, [messages]);

  const send = async () => {
    const content = text.trim();
    if (!content || !deviceId || busy.current) return;
    busy.current = true;
    setSending(true);
    setError('');
    try {
      await invoke('send_feedback', { deviceId, content });
      setText('');
      await reload();
    } catch (err) {
      setError('发送失败: ' + String(err));
    } finally {
      busy.current = false;
      setSending(false);
    }
  };

  return (
    <Dialog title="💬 意见反馈" width={420} className="feedback-dialog" closeButton onClose={onClose}>
      <div className="feedback-list" ref={list}>
        <div className="feedback-message admin">{GREETING}</div>
        {messages.map((m, n) => (
          <div key={n} className={m.role === 'admin' ? 'feedback-message admin' : 'feedback-message mine'}>
            {m.content}
          </div>
        ))}
      </div>
      {error && (
        <div className="feedback-error" role="alert">
          {error}
        </div>
      )}
      <div className="feedback-input">
        <input
          data-autofocus
          placeholder="输入反馈内容..."
          value={text}
          disabled={sending}
          onChange={(e) => setText(e.target.value)}
          onKeyDown={(e) => e.key === 'Enter' && send()}
        />
        <button className="btn btn-primary" disabled={sending} onClick={send}>
          发送
        </button>
      </div>
    </Dialog>
  );
}
