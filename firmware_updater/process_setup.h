#ifndef LUMORA_FIRMWARE_UPDATER_PROCESS_SETUP_H
#define LUMORA_FIRMWARE_UPDATER_PROCESS_SETUP_H

// What the process needs before it does anything else:
// - standard input, output and error open: one that was closed at start is
//   opened on /dev/null, so that no file the run opens takes its number and
//   receives the log lines;
// - SIGPIPE ignored: a log line that cannot be written (its reader gone)
//   never stops the board work, whose result the exit status still tells.
void prepare_process();

#endif
