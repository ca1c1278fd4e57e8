#ifndef LUMORA_FIRMWARE_UPDATER_STATION_H
#define LUMORA_FIRMWARE_UPDATER_STATION_H

// --station: a factory line's hub, where an operator plugs boards in one
// after another and takes each out when its port says so. Every port is
// served on a thread of its own, with its own libusb context, row and
// lines, so that no port waits for another: the ports of --port, or each
// port where a supported board turns up. A port serves the board that
// appears there (station_visit.h), then says what to do with it, and serves
// the next board once one appears after that one left; a board that failed
// stays failed until it is taken out. The run goes on until a signal stops
// it (or the ledger runs out of serial numbers): no new board is taken, each
// board in progress ends where a stop leaves its flash whole, and the
// summary says what each port did.

#include "firmware_updater/operation_inputs.h"
#include "firmware_updater/updater_options.h"

// Returns the exit status: 128 + N after signal N, 1 when the station could
// not start or ran out of serial numbers.
int run_station(const UpdaterOptions& options, const StationInputs& inputs);

#endif
