// app/live_analysis.h: the collector's hand-over wired to the analysis engine: each rotated flow
// buffer is analysed in memory by the engine (engine/live.h). The collector knows only the hook.
#pragma once

#include "collect/site_flow.h"

namespace qarvo::app {

class LiveAnalysis : public collect::AnalysisHook {
 public:
  void analyse(const collect::HandOver& h) override;
};

}  // namespace qarvo::app
