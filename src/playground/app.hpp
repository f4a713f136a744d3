#pragma once

// The entry of the workbench program, in the order start-up must keep:
// 1. load `.env.development` (before any thread and before any setting or the log filter is
//    read, so its values take effect; a variable the caller set always wins);
// 2. install the log formatter (filter from QUORVANE_LOG);
// 3. check the settings that can be refused (DATABASE_SCHEMA): the error report and status 1;
// 4. log at info that the program starts, the server port and the Redis key prefix;
// 5. parse the command line: help and version end with status 0, a usage error with 2;
// 6. run the sub-command's handler: success is status 0; an error is reported on standard
//    error (the error and its chain of causes), status 1; a handler that throws
//    workbench::ExitStatus ends with that status and nothing printed.
// No connection is opened here; each handler opens what it needs.

namespace quorvane::playground {

// Runs the program and returns the process's exit status.
int run_program(int argc, char** argv);

}  // namespace quorvane::playground
