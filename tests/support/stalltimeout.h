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

} // namespace HelperTest
