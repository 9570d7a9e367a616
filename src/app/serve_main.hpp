#pragma once
// `okavin serve` from the command line: the devices made ready as for the console and the commands,
// then the service on them.
#include "app/options.hpp"
#include "link/trace.hpp"

namespace okavin {

int serve_main(Options& options, const TraceRun& run);

}  // namespace okavin
