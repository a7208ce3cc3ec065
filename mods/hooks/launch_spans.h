// Launch spans: named, nested phases of start-up that the diagnostics record.
#pragma once

#include <cstdint>

struct TraceSpanRing;
struct TraceSpan {
  uint64_t scope_id, parent_id, start_us, duration_us;
  uint32_t stage, ok, labels_truncated;
  char package[64], feature[64];
  TraceSpanRing* ring;
  TraceSpanRing* prev_ring;
  uint64_t prev_scope;
};

void trace_span_begin(TraceSpan* span, uint32_t stage, const char* package, const char* feature);
void trace_span_end(TraceSpan* span);
