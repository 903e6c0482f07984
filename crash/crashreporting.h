#pragma once

namespace KesHelper {

struct Timings;

// Start-up of crash reporting: installs the crash handler for the dump folder (the user's maker
// folder, whatever the log's folder), completes the reports of the dumps left there by earlier
// runs and starts their uploads to the configured endpoint, with the time limits of the timings.
// Called once, from the main thread, unless crash reports are disabled.
void setUpCrashReporting(const Timings &timings);

} // namespace KesHelper
