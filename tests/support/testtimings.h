#pragma once

#include <QString>

#include "testenvironment.h"
#include "timings.h"

namespace HelperTest {

// The timings that a component a test builds is handed: the defaults with the test process's waits
// (TestTimings) over them, as a helper of a test process reads them.
inline KesHelper::Timings testTimings()
{
    return KesHelper::Timings::parse(QString::fromLatin1(TestTimings::text()));
}

// The same with shorter time limits of transfers, in milliseconds: a test sees a stall end, or a
// pace missed, without waiting out the helper's 30 and 60 s. A limit of -1 keeps the default.
inline KesHelper::Timings shortTransferTimings(int stallMs, int deadlineMs = -1, int rateWindowMs = -1)
{
    KesHelper::Timings timings = testTimings();
    timings.transferStall = stallMs;
    if (deadlineMs >= 0)
        timings.manifestDeadline = deadlineMs;
    if (rateWindowMs >= 0)
        timings.transferRateWindow = rateWindowMs;
    return timings;
}

} // namespace HelperTest
