#pragma once
// Process-wide flags shared by the subsystems, all false at start.
#include <atomic>

namespace kolvanet {

inline std::atomic<bool> SCAN_BUSY{false};        // a USB or phone scan runs
inline std::atomic<bool> SCAN_ABORT{false};       // a removable drive that was being scanned went away
inline std::atomic<bool> DEDUP_RUNNING{false};    // a duplicate analysis runs; thumbnail jobs are dropped
inline std::atomic<bool> DEDUP_CANCEL{false};     // the running duplicate analysis should stop
inline std::atomic<bool> AI_LOAD_RUNNING{false};  // the AI engine is being loaded
inline std::atomic<bool> AI_READY{false};         // the AI engine has been loaded
inline std::atomic<bool> PHONE_PRIORITY{false};   // an interactive phone thumbnail job wants the phone

}  // namespace kolvanet
