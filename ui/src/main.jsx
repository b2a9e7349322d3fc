import { createRoot } from 'react-dom/client';
import * as bridge from './bridge/index.js';
import App from './App.jsx';
import ErrorView from './frame/ErrorView.jsx';
import './styles.css';

// Browser tests drive the bridge of the running page directly.
if (globalThis.__KOLVANET_TEST_BRIDGE__ || globalThis.__kolvanetFakeBackend) window.__kolvanetBridge = bridge;

createRoot(document.getElementById('root')).render(
  <ErrorView>
    <App />
  </ErrorView>,
);
