// TarvikCLI: the console program. Runs one command-line tool per process and
// ends with its exit code.
#include "console/console_dispatch.h"
#include "runtime/crash_report.h"
#include "runtime/startup_environment.h"

namespace {

int start_and_dispatch(int argc, tarvik::CliArgv argv) {
    // A file-system error while locating the PROJ and GDAL data ends the run
    // like any other escaped exception instead of aborting the process.
#ifdef TARVIK_GDAL_ON_FIRST_USE
    tarvik::configure_startup_environment(true);
#else
    tarvik::configure_startup_environment();
#endif
    return tarvik::run_console_tool(argc, argv);
}

} // namespace

int main(int argc, char** argv) {
    // Faults that are no exceptions leave a crash report and end the process;
    // nothing waits for a user.
    tarvik::install_crash_handler();
    return tarvik::run_console_guarded(start_and_dispatch, argc, argv);
}
