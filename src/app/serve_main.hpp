#pragma once
// `okavin serve` from the command line: the devices made ready as for the console and the commands,
// then the service on them.
#include "app/options.hpp"

namespace okavin {

int serve_main(Options& options);

}  // namespace okavin
