#pragma once
// SIGTERM and SIGINT end the service after the exchange in progress: the first one asks the bus
// master to stop once the operation or pass it runs is over; a second one stops it between two
// serial calls (never inside a frame); a third ends the process at once, devices put back.
namespace okavin::service {

void install_shutdown_signals();
bool shutdown_requested();
// As a signal does, for tests and for a fatal error of the service.
void request_shutdown();

}  // namespace okavin::service
