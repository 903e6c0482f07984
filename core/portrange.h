#pragma once

#include <QString>

namespace KesHelper {

// The ports the API tries in order, the first free one taken: 17210..17219, or those of
// KESTROVIA_HELPER_PORT_RANGE ("first-last" or one port; for tests and diagnosis), so that a test's
// helper never meets the one a user runs. Native tools look for the helper on the same ports.
struct PortRange
{
    int first = 17210;
    int last = 17219;

    // The environment's range, read at each call. An empty value means the default range; any other
    // value that is no range is logged (WARN) and the default range used.
    static PortRange fromEnvironment();
    // "first-last" or one port, within 1..65535; for any other text valid is false and the result
    // the default range.
    static PortRange parse(const QString &text, bool *valid = nullptr);
};

} // namespace KesHelper
