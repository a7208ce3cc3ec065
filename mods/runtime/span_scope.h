#pragma once
// A launch-stage span that closes on every way out of its scope; its ok flag
// is set only where the step succeeded.
#include "mods/hooks/launch_spans.h"

enum ModLaunchStage : uint32_t {
  kStageCommit = 2,
  kStageDiscHash = 3,
  kStagePrepareResources = 4,
  kStageResolve = 6,
  kStageOverlayVerify = 7,
  kStageDerivedDisc = 8,
  kStageSaveState = 9,
  kStageBuildDiscIndex = 10,
};

class ModSpanScope {
 public:
  explicit ModSpanScope(uint32_t stage) { trace_span_begin(&span_, stage, "", ""); }
  ~ModSpanScope() {
    span_.ok = ok_ ? 1 : 0;
    trace_span_end(&span_);
  }
  ModSpanScope(const ModSpanScope&) = delete;
  ModSpanScope& operator=(const ModSpanScope&) = delete;
  bool succeed(bool ok = true) {
    ok_ = ok;
    return ok;
  }

 private:
  TraceSpan span_{};
  bool ok_ = false;
};
