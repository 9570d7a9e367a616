#pragma once
// `okavin serve` from the command line: the devices made ready as for the console and the commands,
// then the service on them (serve_main.cpp, in okavin-serve), or the process handed over to
// okavin-serve (serve_handover.cpp, in okavin). Declared without the options' and the trace's headers,
// which bring in the service's.

namespace okavin {

struct Options;
struct TraceRun;

int serve_main(Options& options, const TraceRun& run);

}  // namespace okavin
