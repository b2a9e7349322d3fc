#pragma once
// Process-wide flags that several subsystems share.
#include <atomic>
#include <mutex>

namespace kolvanet {

inline std::atomic<bool> SCAN_BUSY{false};       // a USB or phone scan runs; the embedding worker waits
inline std::atomic<bool> SCAN_ABORT{false};      // a removable drive went away; scans of non-local sources stop
inline std::atomic<bool> DEDUP_RUNNING{false};   // a duplicate analysis runs; thumbnail jobs are dropped
inline std::atomic<bool> DEDUP_CANCEL{false};    // the running duplicate analysis is asked to stop
inline std::atomic<bool> AI_LOAD_RUNNING{false};  // a load of the AI models runs (taken by an atomic exchange)
inline std::atomic<bool> AI_READY{false};        // the AI models are loaded; read without a lock
inline std::atomic<bool> PHONE_PRIORITY{false};  // an interactive phone thumbnail job goes first
// Held while one file is read from a phone by the thumbnail jobs and the scan's EXIF pass; guards no data.
inline std::mutex PHONE_DEVICE_LOCK;

}  // namespace kolvanet
