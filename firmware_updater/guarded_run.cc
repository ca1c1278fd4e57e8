/*
 * Turns an escaped exception into a log line, a failure noted as internal and status 1; a normal
 * return passes through with nothing noted.
 */
#include "firmware_updater/guarded_run.h"

#include <exception>

#include "firmware_updater/front_end_log.h"
#include "firmware_updater/run_record.h"

int guarded_run(const std::function<int()>& run) {
    try {
        return run();
    } catch (const std::exception& error) {
        UPDATER_LOG(Error) << "Unexpected error:" << error.what();
    } catch (...) {
        UPDATER_LOG(Error) << "Unexpected error";
    }
    note_failure(FailureClass::internal);
    return 1;
}
