#include "downloadjob.h"

#include <tuple>

namespace KesHelper {

bool DownloadKey::operator<(const DownloadKey &other) const
{
    return std::tie(url, identifier, kind) < std::tie(other.url, other.identifier, other.kind);
}

bool DownloadKey::operator==(const DownloadKey &other) const
{
    return url == other.url && identifier == other.identifier && kind == other.kind;
}

DownloadJob::DownloadJob(const DownloadRequest &request, QObject *parent)
    : QObject(parent)
    , m_request(request)
{
}

DownloadJob::~DownloadJob() = default;

void DownloadJob::finish(const DownloadResult &result)
{
    if (m_finished)
        return;
    m_finished = true;
    emit finished(result);
    deleteLater();
}

} // namespace KesHelper
