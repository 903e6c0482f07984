#pragma once

#include <QString>

namespace KesHelper {

// Whose tasks a caller may see: a page only those its own origin launched; native tools and the
// helper's own pages every task. Another origin's task is answered as if there were none.
struct TaskScope
{
    QString origin; // of the page that asks; empty for a native tool
    bool everyTask = false;

    static TaskScope all() { return {QString(), true}; }
    bool includes(const QString &taskOrigin) const { return everyTask || taskOrigin == origin; }
};

} // namespace KesHelper
