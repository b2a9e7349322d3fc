// The frame's start: listeners for its whole lifetime, then the start-up calls in order.
import { invoke, listen } from '../bridge/index.js';
import { driveQueue, phoneQueue } from './sourceQueues.js';
import { sidebarStore, statusStore } from './stores.js';

const autoIndexOn = () => invoke('get_auto_index').then((on) => on === true);

function phoneEntry(model, deviceId, detail = `检测到手机设备(${model})`) {
  return { sourceName: model, sourceType: 'phone', detail, deviceId };
}

function driveEntry(name, detail = `检测到U盘(${name})`, deviceId = '') {
  return { sourceName: name, sourceType: 'usb', detail, deviceId };
}

// Answers the function that removes the listeners. onAiFailed shows the 3-second tip (only to a user
// who asked for picture search and sent its notice to the background).
export function startFrame({ onAiFailed }) {
  const stops = [
    listen('source:detected', (e) => {
      const p = e.payload ?? {};
      if (p.source_type === 'usb') {
        sidebarStore.refresh();
        autoIndexOn()
          .then((on) => on && driveQueue.offer(driveEntry(p.source_name, p.detail, p.device_id ?? '')))
          .catch(() => {});
      } else if (p.source_type === 'phone') {
        autoIndexOn()
          .then((on) => on && phoneQueue.offer(phoneEntry(p.source_name, p.device_id, p.detail)))
          .catch(() => {});
      }
    }),
    listen('files:changed', () => sidebarStore.refresh()),
    listen('ai:ready', (e) => {
      if (statusStore.aiReady(e.payload !== false)) onAiFailed();
    }),
    listen('ai:download-progress', (e) => statusStore.setAiDownloadProgress(e.payload)),
  ];

  invoke('get_privacy_agreed')
    .then((agreed) => {
      if (agreed !== true) return;
      statusStore.refresh();
      statusStore.loadDeviceId();
    })
    .catch(() => {});
  autoIndexOn()
    .then(async (on) => {
      if (!on) return;
      for (const phone of await invoke('get_online_phones')) phoneQueue.push(phoneEntry(phone.model, phone.device_id));
      phoneQueue.showNext();
    })
    .catch(() => {});
  autoIndexOn()
    .then(async (on) => {
      if (!on) return;
      for (const name of await invoke('get_online_usb')) driveQueue.push(driveEntry(name));
      driveQueue.showNext();
    })
    .catch(() => {});
  sidebarStore.refresh();

  return () => stops.forEach((stop) => stop());
}
