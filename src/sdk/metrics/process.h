#pragma once
// The process's own series, under the names every Prometheus client uses: CPU time, memory,
// descriptors, start time, threads. Read from /proc at each scrape.

#include "sdk/metrics/exposition.h"

namespace sdk::metrics {

void WriteProcessMetrics(Exposition& out);

}  // namespace sdk::metrics
