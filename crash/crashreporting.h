#pragma once

namespace KesHelper {

// Start-up of crash reporting: installs the crash handler for the dump folder (the user's maker
// folder, whatever the log's folder), completes the reports of the dumps left there by earlier
// runs and starts their uploads to the configured endpoint. Called once, from the main thread,
// unless crash reports are disabled.
void setUpCrashReporting();

} // namespace KesHelper
