#pragma once
// SIGTERM and SIGINT end the service promptly: the first one asks the bus master to stop, which
// cuts a scan or a refresh pass in progress short between two frames (a scan's answers so far told,
// marked cut short) and lets a one-node operation come to its verdict; a second one stops that too,
// between two serial calls (never inside a frame); a third ends the process at once, devices put back.
namespace okavin::service {

void install_shutdown_signals();
bool shutdown_requested();
// As a signal does, for tests and for a fatal error of the service.
void request_shutdown();

}  // namespace okavin::service
