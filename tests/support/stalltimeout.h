#pragma once

#include <QtGlobal>

#include "transferguard.h"

namespace HelperTest {

// While it exists, transfers that start fail after this many milliseconds without data, in place
// of the helper's 30 s: a test sees a stall end without waiting out the production limit.
class ShortStallTimeout final
{
public:
    explicit ShortStallTimeout(int milliseconds)
        : m_saved(KesHelper::TransferGuard::stallTimeout())
    {
        KesHelper::TransferGuard::setStallTimeout(milliseconds);
    }
    ~ShortStallTimeout() { KesHelper::TransferGuard::setStallTimeout(m_saved); }
    Q_DISABLE_COPY(ShortStallTimeout)

private:
    int m_saved;
};

// The same for the paces transfers must keep: a manifest complete within deadline milliseconds, a
// package or installer moving TransferGuard::minimumWindowBytes in every span of rateWindow.
class ShortPaceLimits final
{
public:
    ShortPaceLimits(int deadline, int rateWindow)
        : m_savedDeadline(KesHelper::TransferGuard::deadline())
        , m_savedRateWindow(KesHelper::TransferGuard::rateWindow())
    {
        KesHelper::TransferGuard::setDeadline(deadline);
        KesHelper::TransferGuard::setRateWindow(rateWindow);
    }
    ~ShortPaceLimits()
    {
        KesHelper::TransferGuard::setDeadline(m_savedDeadline);
        KesHelper::TransferGuard::setRateWindow(m_savedRateWindow);
    }
    Q_DISABLE_COPY(ShortPaceLimits)

private:
    int m_savedDeadline;
    int m_savedRateWindow;
};

} // namespace HelperTest
